// Commands that install packages into a profile. All are tasks.
#pragma once
#include "lib/command.hpp"

namespace tovik {

Result<std::string> cmd_install_package(CommandContext& ctx, const Args& args);

}  // namespace tovik
