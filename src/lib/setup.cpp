#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/confined.hpp"
#include "core/util.hpp"
#include "install/config_snapshot.hpp"
#include "install/install.hpp"
#include "install/mod_files.hpp"
#include "install/staging.hpp"
#include "lib/app.hpp"
#include "lib/launch.hpp"
#include "profile/profile.hpp"
#include "profile/secrets.hpp"
#include "settings/settings.hpp"
#include "thunderstore/cache.hpp"
#include "updater/updater.hpp"

namespace tovik {

namespace fs = std::filesystem;

App::~App() {
  // Tasks still running hold references to the state: stop them at a safe point first.
  dispatcher.reset();
}

Result<AppFolders> default_app_folders(const AppConfig& config) {
  fs::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail(AppError::msg(std::string(folder_text::no_home)));
    base = fs::path(home) / ".local" / "share";
  }
  return AppFolders{base / "Tovik", base / config.identifier};
}

Status copy_dir_recursive(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return fail(AppError::io(ec));
  fs::directory_iterator it(from, ec);
  if (ec) return fail(AppError::io(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(AppError::io(ec));
    const auto& entry = *it;
    fs::path target = to / entry.path().filename();
    bool link = entry.is_symlink(ec);
    if (ec) return fail(AppError::io(ec));
    bool dir = !link && entry.is_directory(ec);
    if (ec) return fail(AppError::io(ec));
    if (dir) {
      if (auto r = copy_dir_recursive(entry.path(), target); !r) return r;
    } else if (link) {
      // A link stays a link: never followed into, so nothing outside the folder is copied.
      if (fs::exists(fs::symlink_status(target))) fs::remove(target, ec);
      if (!ec) fs::copy_symlink(entry.path(), target, ec);
    } else {
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) return fail(AppError::io(ec));
  }
  if (ec) return fail(AppError::io(ec));
  return {};
}

namespace {

// What keeps `folder` from being made: a file standing where it or one of its parents should
// be, else the system's reason.
std::string why_not_made(const fs::path& folder, const std::error_code& ec) {
  std::error_code probe;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    auto st = fs::status(p, probe);
    if (st.type() == fs::file_type::not_found) {
      if (p == p.parent_path()) break;
      continue;
    }
    if (!fs::is_directory(st)) return fill(folder_text::not_a_folder, {path_text(p)});
    break;
  }
  return ec.message();
}

// The files that writes cut short by a kill left under their temporary names, wherever the
// program writes them; only those exact names go, never a file of the user's. False when
// some may be left.
bool remove_temporary_files(const fs::path& data_dir, const Settings& settings) {
  bool whole = true;
  const auto keep = [&](const Status& removed) { whole = whole && removed.has_value(); };
  keep(below::remove_temporaries(data_dir, {}, is_settings_temporary));
  const fs::path cache = data_dir / "cache";
  keep(below::remove_temporaries(cache, {}, thunderstore::is_list_download_temporary));
  keep(below::remove_temporaries(cache, "packages", is_package_download_temporary));
  keep(below::remove_temporaries(cache, "custom", is_custom_file_temporary));
  const fs::path profiles = data_dir / "profiles";
  std::error_code ec;
  for (fs::directory_iterator it(profiles, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path name = it->path().filename();
    // Only folders a profile can be saved in; a link there is not walked through.
    if (!profile_dir(data_dir, path_text(name))) continue;
    keep(below::remove_temporaries(profiles, name, [](std::string_view n) { return n == kProfileTmpFileName; }));
    keep(below::remove_temporaries(profiles, name / "BepInEx" / "config", is_unpack_temporary, true));
  }
  keep(remove_loader_temporaries(settings));
  return whole && (!ec || ec == std::errc::no_such_file_or_directory);
}

}  // namespace

Status setup_app(App& app, const SetupOptions& options) {
  if (!app.pending) app.pending = std::make_unique<PendingUpdate>();

  const fs::path& data_dir = options.folders.data_dir;
  const fs::path& older = options.folders.older_dir;
  if (data_dir.empty() || older.empty()) return fail(AppError::msg(std::string("unknown path")));

  // Only a missing data folder is ever filled from the older one; never merged.
  std::error_code ec;
  bool have_data = fs::status(data_dir, ec).type() != fs::file_type::not_found && !ec;
  ec.clear();
  bool have_older = fs::status(older, ec).type() != fs::file_type::not_found && !ec;
  if (!have_data && have_older) {
    std::error_code rename_ec;
    options.rename(older, data_dir, rename_ec);
    if (rename_ec) {
      if (auto r = copy_dir_recursive(older, data_dir); !r) {
        return fail(AppError::io(
            fill(folder_text::cannot_copy, {path_text(older), path_text(data_dir), r.error().detail()})));
      }
    }
  }

  ec.clear();
  fs::create_directories(data_dir / "cache", ec);
  if (ec) {
    return fail(AppError::io(fill(folder_text::cannot_create, {path_text(data_dir), why_not_made(data_dir / "cache", ec)})));
  }

  const Settings settings = load_settings(data_dir);
  set_english(settings.language && *settings.language == "en");

  // A stop flag of this application's own: the options may be handed to the next one (a
  // restart in the same process), which must not start stopped.
  HttpOptions http = options.http;
  http.stopped = std::make_shared<std::atomic<bool>>(false);
  auto client = HttpClient::create(http);
  if (!client) return fail(client.error());

  if (!app.state) {
    app.state = std::make_unique<AppState>();
    app.state->data_dir = data_dir;
    app.state->client = std::move(*client);
    app.state->events = app.events;
    ProfileLock& profiles = app.state->profile_lock;
    profiles.set_on_acquire(settle_profiles);
    // Before anything that a kill could cut short: this copy's record tells the next start.
    (void)profiles.record_run();
    // What a deletion, a creation, an install or a download cut short left behind, looked for
    // only when something may have been cut short since the last look (ProfileLock), and only
    // while no other copy of the program changes profiles (it may be doing just that now):
    // else at a later start, and what cannot be removed now is tried again then too. Taking
    // the lock already settled the journals of changes a kill cut short (install/staging.hpp).
    std::unique_lock lock(profiles, std::try_to_lock);
    if (lock && profiles.sweep_due()) {
      bool whole = remove_profile_leftovers(data_dir).has_value();
      whole = remove_temporary_files(data_dir, settings) && whole;
      profiles.sweep_done(whole);
    }
    // Outside the data folder, by their exact names: each is removed only when no running
    // copy of the program still holds it.
    secrets::remove_key_temporaries();
    updater::remove_update_leftovers();
  }
  if (!app.dispatcher) app.dispatcher = std::make_unique<Dispatcher>(*app.state, *app.pending);
  return {};
}

Result<std::string> make_run_key() {
  auto bytes = secure_random(16);
  if (!bytes) return fail(bytes.error());
  return z85_encode(*bytes);
}

std::string z85_encode(std::span<const uint8_t> bytes) {
  static constexpr char digits[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::string out;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    uint32_t v = (uint32_t(bytes[i]) << 24) | (uint32_t(bytes[i + 1]) << 16) | (uint32_t(bytes[i + 2]) << 8) |
                 uint32_t(bytes[i + 3]);
    char block[5];
    for (int j = 4; j >= 0; --j) {
      block[j] = digits[v % 85];
      v /= 85;
    }
    out.append(block, 5);
  }
  return out;
}

}  // namespace tovik
