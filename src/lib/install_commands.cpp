/*
 * Installs one package into a profile and answers with the profile that `install_package` returns.
 * An absent or null `version` is passed on as an empty optional; the other arguments are required.
 */
#include "lib/install_commands.hpp"

#include "install/install.hpp"

namespace tovik {

Result<std::string> cmd_install_package(CommandContext& ctx, const Args& args) {
  auto profile_id = args.text("profileId");
  if (!profile_id) return fail(profile_id.error());
  auto full_name = args.text("fullName");
  if (!full_name) return fail(full_name.error());
  auto version = args.opt_text("version");
  if (!version) return fail(version.error());
  auto profile = install_package(ctx.state, *profile_id, *full_name, *version);
  if (!profile) return fail(profile.error());
  return to_profile_reply(*profile);
}

}  // namespace tovik
