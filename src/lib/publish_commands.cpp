/*
 * Passes an owner's sharing requests to the sync code: each command reads its arguments, stops at
 * the first failure, and hands the operation's result to `profile_reply`.
 */
#include "lib/publish_commands.hpp"

#include <utility>

#include "sync/publish.hpp"
#include "sync/server_layer.hpp"

namespace tovik {

Result<std::string> cmd_sync_share(CommandContext& ctx, const Args& args) {
  auto profile_id = args.text("profileId");
  if (!profile_id) return fail(profile_id.error());
  return profile_reply(sync_share(ctx.state, *profile_id));
}

Result<std::string> cmd_sync_publish(CommandContext& ctx, const Args& args) {
  auto profile_id = args.text("profileId");
  if (!profile_id) return fail(profile_id.error());
  auto push_config = args.boolean("pushConfig");
  if (!push_config) return fail(push_config.error());
  return profile_reply(sync_publish(ctx.state, *profile_id, *push_config));
}

Result<std::string> cmd_set_server_layer(CommandContext& ctx, const Args& args) {
  auto profile_id = args.text("profileId");
  if (!profile_id) return fail(profile_id.error());
  auto include = args.boolean("include");
  if (!include) return fail(include.error());
  // Read with `texts`, not `opt_texts`, so the list has to be present even when `include` is
  // false; it is moved on because nothing here uses it again.
  auto exclude = args.texts("exclude");
  if (!exclude) return fail(exclude.error());
  return profile_reply(set_server_layer(ctx.state, *profile_id, *include, std::move(*exclude)));
}

}  // namespace tovik
