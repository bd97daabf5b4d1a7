// Page commands that list, locate, make, rename and delete profiles. `list_profiles` and
// `profile_path` run on the calling thread without a lock; the other three are tasks that
// hold `profile_lock` for their whole body.
#pragma once
#include "lib/command.hpp"

namespace tovik {

Result<std::string> cmd_list_profiles(CommandContext& ctx, const Args& args);
Result<std::string> cmd_profile_path(CommandContext& ctx, const Args& args);
Result<std::string> cmd_create_profile(CommandContext& ctx, const Args& args);
Result<std::string> cmd_rename_profile(CommandContext& ctx, const Args& args);
Result<std::string> cmd_delete_profile(CommandContext& ctx, const Args& args);

}  // namespace tovik
