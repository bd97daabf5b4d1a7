/*
 * Turns the settings into JSON and back, loads and saves them, and looks for Steam and the game on
 * disk. load_settings starts from the defaults, takes the file's values only when the whole object
 * reads well, then fills unset paths by trying the folders of steam_roots, for the game through
 * find_game_dir. That search also covers the libraries which next_library_path takes from Steam's
 * own list. A detected path looks like a saved one in the result, so writing that result back
 * stores it.
 */
#include "settings/settings.hpp"

#include <cstdlib>
#include <system_error>

#include "core/text.hpp"
#include "core/util.hpp"

namespace tovik {
namespace {

constexpr std::string_view kSettingsFile = "settings.json";

constexpr Text kBadServer{"Adres serwera musi zaczynać się od http:// albo https://",
                          "The server address must start with http:// or https://"};

// An unset option goes out as an explicit null, so the object carries the same seven keys each
// time.
json::Value opt_json(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// True for a file or folder of any kind; links are followed, so a dangling one gives false.
bool metadata_ok(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

}  // namespace

Settings default_settings() {
  Settings s;
  s.syncServer = std::string(kDefaultSyncServer);
  return s;
}

json::Value settings_to_json(const Settings& s) {
  json::Value o = json::Value::object();
  o["gameDir"] = opt_json(s.gameDir);
  o["steamExe"] = opt_json(s.steamExe);
  o["syncServer"] = s.syncServer;
  o["autoSync"] = s.autoSync;
  o["notify"] = s.notify;
  o["lastProfile"] = opt_json(s.lastProfile);
  o["language"] = opt_json(s.language);
  return o;
}

// The first field that fails to read ends it with that field's error. The fallbacks here repeat
// default_settings and the struct's initialisers; keep them alike, or a missing key and a missing
// file would give different settings.
Result<Settings> read_settings_object(const json::Value& v) {
  auto o = json::Object::open(v, "struct Settings");
  if (!o) return fail(o.error());
  Settings s;
  auto game = o->opt_text("gameDir");
  if (!game) return fail(game.error());
  s.gameDir = std::move(*game);
  auto steam = o->opt_text("steamExe");
  if (!steam) return fail(steam.error());
  s.steamExe = std::move(*steam);
  auto server = o->text_or("syncServer", std::string(kDefaultSyncServer));
  if (!server) return fail(server.error());
  s.syncServer = std::move(*server);
  auto auto_sync = o->boolean_or("autoSync", true);
  if (!auto_sync) return fail(auto_sync.error());
  s.autoSync = *auto_sync;
  auto notify = o->boolean_or("notify", true);
  if (!notify) return fail(notify.error());
  s.notify = *notify;
  auto last = o->opt_text("lastProfile");
  if (!last) return fail(last.error());
  s.lastProfile = std::move(*last);
  auto language = o->opt_text("language");
  if (!language) return fail(language.error());
  s.language = std::move(*language);
  return s;
}

Settings load_settings(const fs::path& data_dir) {
  Settings s = default_settings();
  if (auto text = read_text_file(data_dir / kSettingsFile)) {
    if (auto v = json::parse(*text)) {
      if (auto read = read_settings_object(*v)) s = std::move(*read);
    }
  }
  // A blank server can come from the file, since read_settings_object does not test for it.
  if (is_blank(s.syncServer)) s.syncServer = std::string(kDefaultSyncServer);
  if (!s.steamExe) {
    for (const auto& root : steam_roots()) {
      fs::path exe = root / "steam.exe";
      if (metadata_ok(exe)) {
        s.steamExe = path_text(exe);
        break;
      }
    }
  }
  if (!s.gameDir) {
    if (auto dir = find_game_dir()) s.gameDir = path_text(*dir);
  }
  return s;
}

Status write_settings(const fs::path& data_dir, const Settings& s) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail(AppError::io(ec));
  return write_file_atomic(data_dir / kSettingsFile, json::pretty(settings_to_json(s)));
}

bool is_settings_temporary(std::string_view name) { return name == atomic_temporary(kSettingsFile).native(); }

Result<std::string> normalize_server_url(std::string_view text) {
  std::string_view t = trim(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.starts_with("http://") || t.starts_with("https://")) return std::string(t);
  return fail(AppError::msg(kBadServer));
}

// Order matters, since callers take the first match. The same folder may come up twice, which only
// repeats a lookup.
std::vector<fs::path> steam_roots() {
  std::vector<fs::path> roots;
  if (auto v = env_text("ProgramFiles(x86)")) roots.push_back(fs::path(*v) / "Steam");
  if (auto v = env_text("ProgramFiles")) roots.push_back(fs::path(*v) / "Steam");
  roots.emplace_back("C:\\Program Files (x86)\\Steam");
  roots.emplace_back("C:\\Program Files\\Steam");
  if (auto home = env_text("HOME")) {
    roots.push_back(fs::path(*home) / ".steam/steam");
    roots.push_back(fs::path(*home) / ".local/share/Steam");
  }
  return roots;
}

// A line reading "path" "D:\\Games" loses its key and outer quotes, then each doubled backslash
// becomes one, which gives D:\Games. Lines that do not start with the key are consumed and
// skipped.
std::optional<std::string> next_library_path(std::string_view& lines) {
  constexpr std::string_view kKey = "\"path\"";
  while (!lines.empty()) {
    size_t nl = lines.find('\n');
    std::string_view line = lines.substr(0, nl);
    lines.remove_prefix(nl == std::string_view::npos ? lines.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (!line.starts_with(kKey)) continue;
    std::string_view value = trim(line.substr(kKey.size()));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
      out += value[i];
      if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') ++i;
    }
    return out;
  }
  return std::nullopt;
}

std::optional<fs::path> find_game_dir() {
  for (const auto& root : steam_roots()) {
    // The root is itself a library and is tried first; a list that cannot be read leaves just that
    // one.
    std::vector<fs::path> libraries{root};
    if (auto vdf = read_text_file(root / "steamapps" / "libraryfolders.vdf")) {
      std::string_view rest = *vdf;
      while (auto lib = next_library_path(rest)) libraries.emplace_back(*lib);
    }
    for (const auto& lib : libraries) {
      fs::path candidate = lib / "steamapps" / "common" / "Valheim";
      // The executable is tested, not the folder, so a folder left without the game is passed
      // over.
      if (metadata_ok(candidate / "valheim.exe")) return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace tovik
