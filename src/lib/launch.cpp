#include "lib/launch.hpp"

#include <algorithm>
#include <mutex>

#include "core/confined.hpp"
#include "core/util.hpp"
#include "profile/game_server.hpp"
#include "settings/settings.hpp"
#include "sync/apply.hpp"

namespace tovik {

namespace {

constexpr Text kGameDirUnknown{"Nie znam folderu gry - ustaw go w ustawieniach",
                               "Game folder unknown - set it in Settings"};
constexpr Text kGameNotFound{"Nie znaleziono gry {} ({}) w {}. Ustaw folder gry w ustawieniach.",
                             "Could not find {} ({}) in {}. Set the game folder in Settings."};
constexpr Text kNoBepInEx{"Ten profil nie ma BepInEx. Zainstaluj dowolny mod albo BepInExPack.",
                          "This profile has no BepInEx. Install any mod or BepInExPack."};
constexpr Text kCannotStart{"Nie udało się uruchomić gry: {}", "Could not start the game: {}"};
constexpr Text kSyncFailed{"Nie udało się zsynchronizować: {}", "Sync failed: {}"};
constexpr Text kCustomWaiting{"Własny mod czeka na twoją zgodę: {}. Otwórz zakładkę Synchronizacja.",
                              "A custom mod is waiting for your approval: {}. Open the Sync tab."};

constexpr std::string_view kGameName = "Valheim";
constexpr std::string_view kLoaderFiles[] = {"winhttp.dll", "doorstop_config.ini"};
constexpr std::string_view kCorlibDir = "unstripped_corlib";

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// What the page may have saved after clearing the field is no folder either: an empty path
// would look for the game in this program's working folder.
std::optional<fs::path> game_folder(const Settings& settings) {
  if (!settings.gameDir || settings.gameDir->empty()) return std::nullopt;
  return fs::path(*settings.gameDir);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// The automatic sync with what follows it, under the caller's lock. Fails only when the save
// after a successful sync fails; the toast is then left out.
Status run_auto_sync(AppState& state, Profile& profile, const LaunchSync& sync) {
  const ProgressEnd ends(state);
  auto waiting = sync(state, profile);
  if (waiting) {
    if (auto saved = save_profile(state.data_dir, profile); !saved) return saved;
    if (!waiting->empty()) emit_toast(state, say(kCustomWaiting, {whole(join(*waiting, ", "))}));
  } else {
    // A failed apply may already have installed or removed files: the profile is saved all
    // the same so that profile.json keeps describing its folder. The revision stays where the
    // apply left it, so nothing is marked synced; a failed save here changes nothing more.
    (void)save_profile(state.data_dir, profile);
    emit_toast(state, say(kSyncFailed, {whole(waiting.error().text())}));
  }
  return {};
}

// Copies the two loader files into the game folder and answers the loader arguments. No
// link is followed: not one in the profile, nor one already standing in the game folder,
// which the copy replaces.
Result<std::vector<std::string>> prepare_modded(const fs::path& profile_dir, const fs::path& game_dir) {
  for (std::string_view name : kLoaderFiles) {
    auto from = below::open_read(profile_dir, name);
    if (!from) return fail(from.error());
    if (!*from) return fail(AppError::msg(kNoBepInEx));
    if (auto copied = below::copy_atomic((*from)->get(), game_dir, name, atomic_temporary(name)); !copied)
      return fail(copied.error());
  }
  const fs::path target = profile_dir / "BepInEx" / "core" / "BepInEx.Preloader.dll";
  std::vector<std::string> args = doorstop_args(doorstop_uses_target_assembly(profile_dir), path_text(target));
  const fs::path corlib = profile_dir / kCorlibDir;
  if (entry_exists(corlib)) {
    for (auto& a : corlib_override_args(doorstop_uses_target_assembly(profile_dir), path_text(corlib))) {
      args.push_back(std::move(a));
    }
  }
  return args;
}

}  // namespace

Status remove_loader_temporaries(const Settings& settings) {
  const std::optional<fs::path> game_dir = game_folder(settings);
  if (!game_dir) return {};
  return below::remove_temporaries(*game_dir, {}, [](std::string_view name) {
    return std::ranges::any_of(kLoaderFiles,
                               [&](std::string_view file) { return name == atomic_temporary(file).native(); });
  });
}

bool doorstop_uses_target_assembly(const fs::path& profile_dir) {
  auto text = read_text_file(profile_dir / "doorstop_config.ini");
  return text && text->find("target_assembly") != std::string::npos;
}

std::vector<std::string> doorstop_args(bool newer, std::string_view target_assembly) {
  if (newer) return {"--doorstop-enabled", "true", "--doorstop-target-assembly", std::string(target_assembly)};
  return {"--doorstop-enable", "true", "--doorstop-target", std::string(target_assembly)};
}

std::vector<std::string> corlib_override_args(bool newer, std::string_view corlib_dir) {
  return {newer ? "--doorstop-mono-dll-search-path-override" : "--mono-dll-search-path-override",
          std::string(corlib_dir)};
}

std::vector<std::string> vanilla_loader_args() { return {"--doorstop-enable", "false", "--doorstop-enabled", "false"}; }

std::optional<GameServer> launch_target(const Profile& profile) {
  if (profile.autoConnect && profile.gameServer) return profile.gameServer;
  return std::nullopt;
}

Result<std::vector<std::string>> connect_args(const std::optional<GameServer>& target) {
  if (!target) return std::vector<std::string>{};
  // No address to join, or one the rules refuse: the password is not needed then.
  if (auto address = checked_game_server(target->address, ""); !address || !*address) return std::vector<std::string>{};
  auto password = game_server_password(*target);
  if (!password) return fail(password.error());
  auto server = checked_game_server(target->address, *password);
  if (!server || !*server) return std::vector<std::string>{};
  std::vector<std::string> args = {"+connect", (*server)->address};
  if (const std::string& pass = *(*server)->password.plain(); !pass.empty()) {
    args.push_back("+password");
    args.push_back(pass);
  }
  return args;
}

ProcessSpec game_process(const fs::path& game_dir, const std::optional<fs::path>& steam,
                         const std::vector<std::string>& loader_args, const std::vector<std::string>& connect) {
  ProcessSpec spec;
  if (steam) {
    spec.program = *steam;
    spec.args = {"-applaunch", std::string(kSteamAppId)};
  } else {
    spec.program = game_dir / kGameExe;
    spec.working_dir = game_dir;
  }
  spec.args.insert(spec.args.end(), loader_args.begin(), loader_args.end());
  spec.args.insert(spec.args.end(), connect.begin(), connect.end());
  return spec;
}

bool auto_sync_due(const Profile& profile, bool auto_sync) {
  if (!auto_sync || !profile.sync) return false;
  return profile.sync->role == SyncRole::Follower || profile.includeServerMods;
}

Result<std::vector<std::string>> sync_before_launch(AppState& state, Profile& profile) {
  // New custom mods wait for the user's approval in the Sync tab.
  return apply_remote_profile(state, profile, /*approve_custom=*/false);
}

Status launch_game(AppState& state, const std::optional<std::string>& profile_id, const LaunchSync& sync) {
  const Settings settings = load_settings(state.data_dir);
  const std::optional<fs::path> game_dir = game_folder(settings);
  if (!game_dir) return fail(AppError::msg(kGameDirUnknown));

  std::optional<GameServer> target;
  std::optional<fs::path> profile_folder;
  if (profile_id) {
    std::unique_lock<ProfileLock> lock(state.profile_lock);
    auto profile = load_profile(state.data_dir, *profile_id);
    if (!profile) return fail(profile.error());
    if (auto_sync_due(*profile, settings.autoSync)) {
      if (auto synced = run_auto_sync(state, *profile, sync); !synced) return synced;
    }
    // Taken after the sync, so a game server it has just brought is joined at once.
    target = launch_target(*profile);
    auto dir = profile_dir(state.data_dir, *profile_id);
    if (!dir) return fail(dir.error());
    profile_folder = std::move(*dir);
  }

  auto connect = connect_args(target);
  if (!connect) return fail(connect.error());
  if (!entry_exists(*game_dir / kGameExe)) {
    return fail(AppError::msg(kGameNotFound, {kGameName, kGameExe, path_text(*game_dir)}));
  }

  std::vector<std::string> loader;
  if (profile_folder) {
    auto args = prepare_modded(*profile_folder, *game_dir);
    if (!args) return fail(args.error());
    loader = std::move(*args);
  } else {
    loader = vanilla_loader_args();
  }

  std::optional<fs::path> steam;
  if (settings.steamExe && entry_exists(*settings.steamExe)) steam = fs::path(*settings.steamExe);

  auto started = start_process(game_process(*game_dir, steam, loader, *connect));
  if (!started) return fail(AppError::msg(kCannotStart, {AppError::io(started.error()).detail()}));
  return {};
}

}  // namespace tovik
