// The page's commands of following a shared profile, and of a profile's link and game
// server. Tasks; each holds `profile_lock` from its start to its answer.
#pragma once
#include <string>

#include "lib/command.hpp"

namespace tovik {

// sync_apply {profileId, approveCustom}: the profile brought in line with its sync server.
Result<std::string> cmd_sync_apply(CommandContext& ctx, const Args& args);
// sync_join {server, code}: a new follower profile of a shared profile.
Result<std::string> cmd_sync_join(CommandContext& ctx, const Args& args);
// sync_unlink {profileId}: the link dropped (the server is not told), nothing else changed.
Result<std::string> cmd_sync_unlink(CommandContext& ctx, const Args& args);
// set_game_server {profileId, server?, autoConnect}: the checked game server (left as it is
// in a follower's profile, whose owner sets it) and the auto-connect switch.
Result<std::string> cmd_set_game_server(CommandContext& ctx, const Args& args);

}  // namespace tovik
