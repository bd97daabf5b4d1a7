/*
 * Finds the game and reads or replaces the stored settings, which are loaded from the data folder
 * on each request and not kept here.
 */
#include "lib/settings_commands.hpp"

#include "core/text.hpp"
#include "core/util.hpp"
#include "settings/settings.hpp"

namespace tovik {

Result<std::string> cmd_detect_game(CommandContext&, const Args&) {
  auto dir = find_game_dir();
  // Finding no game is an answer, null, and not a failure.
  return json::compact(dir ? json::Value(path_text(*dir)) : json::Value(nullptr));
}

Result<std::string> cmd_get_settings(CommandContext& ctx, const Args&) {
  return json::compact(settings_to_json(load_settings(ctx.state.data_dir)));
}

Result<std::string> cmd_save_settings(CommandContext& ctx, const Args& args) {
  auto arg = args.value("settings", true);
  if (!arg) return fail(arg.error());
  auto s = read_settings_object(**arg);
  if (!s) return fail(args.invalid("settings", s.error().detail()));
  // A blank address is stored as given; any other must normalize, or nothing is written. The reply
  // carries the normalized form.
  if (!is_blank(s->syncServer)) {
    auto url = normalize_server_url(s->syncServer);
    if (!url) return fail(url.error());
    s->syncServer = std::move(*url);
  }
  if (auto written = write_settings(ctx.state.data_dir, *s); !written) return fail(written.error());
  return json::compact(settings_to_json(*s));
}

}  // namespace tovik
