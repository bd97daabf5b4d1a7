/*
 * Changes a profile's mods at the page's request. Each command reads its arguments in order and
 * answers with the first that fails, so no mod operation starts until all of them have been read.
 * The operation's result goes unchecked to `profile_reply`, which makes the answer for success and
 * failure alike. No lock is taken here.
 */
#include "lib/mod_commands.hpp"

#include "install/custom_mods.hpp"
#include "install/mod_ops.hpp"

namespace tovik {

Result<std::string> cmd_uninstall_mod(CommandContext& ctx, const Args& args) {
  auto profile_id = args.text("profileId");
  if (!profile_id) return fail(profile_id.error());
  auto full_name = args.text("fullName");
  if (!full_name) return fail(full_name.error());
  return profile_reply(uninstall_mod(ctx.state, *profile_id, *full_name));
}

// The page sends the state it wants rather than asking for a flip, so a request sent twice asks
// for the same state both times.
Result<std::string> cmd_toggle_mod(CommandContext& ctx, const Args& args) {
  auto profile_id = args.text("profileId");
  if (!profile_id) return fail(profile_id.error());
  auto full_name = args.text("fullName");
  if (!full_name) return fail(full_name.error());
  auto enabled = args.boolean("enabled");
  if (!enabled) return fail(enabled.error());
  return profile_reply(toggle_mod(ctx.state, *profile_id, *full_name, *enabled));
}

Result<std::string> cmd_set_mod_local(CommandContext& ctx, const Args& args) {
  auto profile_id = args.text("profileId");
  if (!profile_id) return fail(profile_id.error());
  auto full_name = args.text("fullName");
  if (!full_name) return fail(full_name.error());
  auto local = args.boolean("local");
  if (!local) return fail(local.error());
  return profile_reply(set_mod_local(ctx.state, *profile_id, *full_name, *local));
}

Result<std::string> cmd_update_mods(CommandContext& ctx, const Args& args) {
  auto profile_id = args.text("profileId");
  if (!profile_id) return fail(profile_id.error());
  // `names` may be left out: only a malformed list fails here, and `*names` unwraps just the
  // result, so `update_mods` still sees whether a list was given.
  auto names = args.opt_texts("names");
  if (!names) return fail(names.error());
  return profile_reply(update_mods(ctx.state, *profile_id, *names));
}

Result<std::string> cmd_add_custom_mod(CommandContext& ctx, const Args& args) {
  auto profile_id = args.text("profileId");
  if (!profile_id) return fail(profile_id.error());
  auto path = args.text("path");
  if (!path) return fail(path.error());
  auto name = args.text("name");
  if (!name) return fail(name.error());
  return profile_reply(add_custom_mod(ctx.state, *profile_id, *path, *name));
}

}  // namespace tovik
