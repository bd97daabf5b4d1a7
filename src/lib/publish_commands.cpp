#include "lib/publish_commands.hpp"

#include "sync/publish.hpp"

namespace tovik {

namespace {

Result<std::string> reply(Result<Profile> profile) {
  if (!profile) return fail(profile.error());
  return to_profile_reply(*profile);
}

}  // namespace

Result<std::string> cmd_sync_share(CommandContext& ctx, const Args& args) {
  auto profile_id = args.text("profileId");
  if (!profile_id) return fail(profile_id.error());
  return reply(sync_share(ctx.state, *profile_id));
}

Result<std::string> cmd_sync_publish(CommandContext& ctx, const Args& args) {
  auto profile_id = args.text("profileId");
  if (!profile_id) return fail(profile_id.error());
  auto push_config = args.boolean("pushConfig");
  if (!push_config) return fail(push_config.error());
  return reply(sync_publish(ctx.state, *profile_id, *push_config));
}

}  // namespace tovik
