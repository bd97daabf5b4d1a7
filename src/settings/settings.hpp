// The user's settings (settings.json in the data folder) and finding Steam and the game.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tovik {

// The sync server this build uses by default (also the base of the update manifest).
inline constexpr std::string_view kDefaultSyncServer = "https://sync.tovik.app";

struct Settings {
  std::optional<std::string> gameDir;
  std::optional<std::string> steamExe;
  std::string syncServer;
  bool autoSync = true;
  bool notify = true;
  std::optional<std::string> lastProfile;
  std::optional<std::string> language;
};

[[nodiscard]] Settings default_settings();
// Never fails: a missing or invalid file gives the defaults; Steam and the game folder are
// filled from detection when absent (not written back).
[[nodiscard]] Settings load_settings(const std::filesystem::path& data_dir);
// Replaces settings.json atomically, so a crash mid-write cannot reset every setting.
[[nodiscard]] Status write_settings(const std::filesystem::path& data_dir, const Settings& s);
// Whether a name in the data folder is the temporary file of that write.
[[nodiscard]] bool is_settings_temporary(std::string_view name);
[[nodiscard]] Result<std::string> normalize_server_url(std::string_view text);

[[nodiscard]] json::Value settings_to_json(const Settings& s);
// Reading rules of the file and of the `settings` argument.
[[nodiscard]] Result<Settings> read_settings_object(const json::Value& v);

// Candidate Steam folders in the order they are tried; nothing is tested here.
[[nodiscard]] std::vector<std::filesystem::path> steam_roots();
// The next library folder named by a libraryfolders.vdf text, consuming its lines from the
// front of `lines`; nullopt when the text is used up.
[[nodiscard]] std::optional<std::string> next_library_path(std::string_view& lines);
[[nodiscard]] std::optional<std::filesystem::path> find_game_dir();

}  // namespace tovik
