// Page commands of the settings and of game detection; all three run on the calling thread.
#pragma once
#include "lib/command.hpp"

namespace tovik {

Result<std::string> cmd_detect_game(CommandContext& ctx, const Args& args);
Result<std::string> cmd_get_settings(CommandContext& ctx, const Args& args);
Result<std::string> cmd_save_settings(CommandContext& ctx, const Args& args);

}  // namespace tovik
