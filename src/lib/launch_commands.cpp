#include "lib/launch_commands.hpp"

#include "lib/launch.hpp"

namespace tovik {

Result<std::string> cmd_launch_game(CommandContext& ctx, const Args& args) {
  // Absent and null alike start the game without mods.
  auto profile_id = args.opt_text("profileId");
  if (!profile_id) return fail(profile_id.error());
  if (auto launched = launch_game(ctx.state, *profile_id); !launched) return fail(launched.error());
  return std::string("null");
}

}  // namespace tovik
