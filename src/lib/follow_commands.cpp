/*
 * Changes a profile's link to a sync server and its game server. Applying and joining are handed
 * to the sync functions, while unlinking and setting the game server load, change and save the
 * profile here under `profile_lock`. These two read their arguments before taking the lock, and a
 * successful answer is the resulting profile.
 */
#include "lib/follow_commands.hpp"

#include <mutex>
#include <optional>

#include "profile/game_server.hpp"
#include "profile/profile.hpp"
#include "sync/apply.hpp"
#include "sync/join.hpp"

namespace tovik {

Result<std::string> cmd_sync_apply(CommandContext& ctx, const Args& args) {
  auto profile_id = args.text("profileId");
  if (!profile_id) return fail(profile_id.error());
  // Required, so a call that leaves out the approval fails instead of counting as a no.
  auto approve = args.boolean("approveCustom");
  if (!approve) return fail(approve.error());
  auto profile = sync_apply(ctx.state, *profile_id, *approve);
  if (!profile) return fail(profile.error());
  return to_profile_reply(*profile);
}

Result<std::string> cmd_sync_join(CommandContext& ctx, const Args& args) {
  auto server = args.text("server");
  if (!server) return fail(server.error());
  auto code = args.text("code");
  if (!code) return fail(code.error());
  auto profile = sync_join(ctx.state, *server, *code);
  if (!profile) return fail(profile.error());
  return to_profile_reply(*profile);
}

Result<std::string> cmd_sync_unlink(CommandContext& ctx, const Args& args) {
  auto profile_id = args.text("profileId");
  if (!profile_id) return fail(profile_id.error());
  // Taken before the load: a change another holder saved between our load and save would be
  // overwritten by the older copy.
  std::lock_guard<ProfileLock> lock(ctx.state.profile_lock);
  auto profile = load_profile(ctx.state.data_dir, *profile_id);
  if (!profile) return fail(profile.error());
  profile->sync.reset();  // the owner's token goes with it
  if (auto saved = save_profile(ctx.state.data_dir, *profile); !saved) return fail(saved.error());
  return to_profile_reply(*profile);
}

Result<std::string> cmd_set_game_server(CommandContext& ctx, const Args& args) {
  auto profile_id = args.text("profileId");
  if (!profile_id) return fail(profile_id.error());
  // Absent and null alike mean no game server.
  auto server_arg = args.value("server", false);
  if (!server_arg) return fail(server_arg.error());
  std::optional<GameServer> server;
  if (*server_arg) {
    auto read = read_game_server(**server_arg);
    // The reader knows nothing of the command, so its reason is wrapped into the usual argument
    // error for `server`.
    if (!read) return fail(args.invalid("server", read.error().detail()));
    server = std::move(*read);
  }
  auto auto_connect = args.boolean("autoConnect");
  if (!auto_connect) return fail(auto_connect.error());

  std::lock_guard<ProfileLock> lock(ctx.state.profile_lock);
  auto profile = load_profile(ctx.state.data_dir, *profile_id);
  if (!profile) return fail(profile.error());
  // A follower's game server is the owner's and arrives by sync; only the switch is theirs.
  const bool follower = profile->sync && profile->sync->role == SyncRole::Follower;
  // For a follower the `server` argument must still be readable, but it is then dropped without an
  // error.
  if (!follower) {
    // Stays empty when no server was given, which clears the stored one below.
    std::optional<GameServer> checked;
    if (server) {
      auto password = game_server_password(*server);
      if (!password) return fail(password.error());
      // The checked form is what gets stored, not the page's own. A failure here returns before
      // the save, so the stored profile keeps its old server and its old switch.
      auto passed = checked_game_server(server->address, *password);
      if (!passed) return fail(passed.error());
      checked = std::move(*passed);
    }
    profile->gameServer = std::move(checked);
  }
  profile->autoConnect = *auto_connect;
  if (auto saved = save_profile(ctx.state.data_dir, *profile); !saved) return fail(saved.error());
  return to_profile_reply(*profile);
}

}  // namespace tovik
