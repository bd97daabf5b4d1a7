// Placeholder until the settings module lands: defaults only.
#include "settings/settings.hpp"

namespace tovik {

Settings default_settings() {
  Settings s;
  s.syncServer = std::string(kDefaultSyncServer);
  return s;
}

Settings load_settings(const std::filesystem::path&) { return default_settings(); }
Status write_settings(const std::filesystem::path&, const Settings&) { return {}; }
Result<std::string> normalize_server_url(std::string_view text) { return std::string(text); }
json::Value settings_to_json(const Settings&) { return json::Value::object(); }
Result<Settings> read_settings_object(const json::Value&) { return default_settings(); }
std::vector<std::filesystem::path> steam_roots() { return {}; }
std::optional<std::filesystem::path> find_game_dir() { return std::nullopt; }

}  // namespace tovik
