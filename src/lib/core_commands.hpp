// Commands of the application core that live with the dispatcher.
#pragma once
#include "lib/command.hpp"

namespace tovik {

Result<std::string> cmd_set_language(CommandContext& ctx, const Args& args);

}  // namespace tovik
