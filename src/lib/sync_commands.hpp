// The page's commands of profile sharing.
#pragma once
#include <string>

#include "lib/command.hpp"

namespace tovik {

// sync_check {profileId}: the SyncStatus of a linked profile; takes no lock, writes nothing.
Result<std::string> cmd_sync_check(CommandContext& ctx, const Args& args);

}  // namespace tovik
