// Commands that change the mods a profile holds, and custom mods. All are tasks.
#pragma once
#include "lib/command.hpp"

namespace tovik {

Result<std::string> cmd_uninstall_mod(CommandContext& ctx, const Args& args);
Result<std::string> cmd_toggle_mod(CommandContext& ctx, const Args& args);
Result<std::string> cmd_set_mod_local(CommandContext& ctx, const Args& args);
Result<std::string> cmd_update_mods(CommandContext& ctx, const Args& args);
Result<std::string> cmd_add_custom_mod(CommandContext& ctx, const Args& args);

}  // namespace tovik
