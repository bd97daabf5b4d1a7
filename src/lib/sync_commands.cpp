/*
 * Answers how a linked profile stands against its sync server, passing a failed check on as the
 * command's error.
 */
#include "lib/sync_commands.hpp"

#include "sync/plan.hpp"

namespace tovik {

Result<std::string> cmd_sync_check(CommandContext& ctx, const Args& args) {
  auto profile_id = args.text("profileId");
  if (!profile_id) return fail(profile_id.error());
  auto status = sync_check(ctx.state, *profile_id);
  if (!status) return fail(status.error());
  return json::compact(sync_status_to_json(*status));
}

}  // namespace tovik
