// The command that starts the game. A task.
#pragma once
#include "lib/command.hpp"

namespace tovik {

Result<std::string> cmd_launch_game(CommandContext& ctx, const Args& args);

}  // namespace tovik
