#include "sync/apply.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include "core/confined.hpp"
#include "core/util.hpp"
#include "install/config_snapshot.hpp"
#include "install/install.hpp"
#include "install/mod_files.hpp"
#include "profile/custom_file.hpp"
#include "sync/plan.hpp"
#include "sync/remote.hpp"
#include "thunderstore/cache.hpp"
#include "thunderstore/names.hpp"

namespace tovik {

namespace fs = std::filesystem;
namespace ts = thunderstore;

namespace {

constexpr Text kDownloadingCustom{"Pobieram własny mod {}…", "Downloading custom mod {}…"};
constexpr Text kChecksumMismatch{"Plik {} z serwera nie zgadza się z sumą kontrolną - nie instaluję go",
                                 "File {} from the server doesn't match its checksum - not installing it"};
constexpr Text kDownloadingConfig{"Pobieram ustawienia modów…", "Downloading mod settings…"};

AppError errno_error(int e) { return AppError::io(std::error_code(e, std::generic_category())); }

// Streams a custom mod file from the server into the cache: hashed as it arrives, cut off
// past the size limit, and renamed to its cache name only when the hash matches, so a
// failure never leaves a torn file under a name that later installs or uploads trust. Both
// names stay inside the cache folder: a link at either is replaced, never followed.
Status download_custom_file(AppState& state, const SyncLink& link, const CustomFile& record, const fs::path& cache,
                            const fs::path& cached) {
  const fs::path part = custom_file_temporary(cached, kCustomDownloadSuffix);
  if (auto made = below::open_dir(cache, cached.parent_path(), true); !made) return fail(made.error());
  auto opened = below::create_temporary(cache, part);
  if (!opened) return fail(opened.error());
  UniqueFd out = std::move(*opened);
  bool placed = false;
  struct Cleanup {
    const fs::path& cache;
    const fs::path& part;
    const UniqueFd& out;
    const bool& placed;
    ~Cleanup() {
      if (!placed) (void)below::remove_temporary(cache, part, out.get());
    }
  } cleanup{cache, part, out, placed};

  const AppError mismatch = AppError::msg(kChecksumMismatch, {record.file_name});
  Sha256 hash;
  uint64_t received = 0;
  HttpRequest request;
  request.url = profile_file_url(link.server, link.code, record.sha256);
  auto response = sync_stream(*state.client, request, [&](std::string_view piece) -> Status {
    received += piece.size();
    if (received > kMaxCustomFileSize) return fail(mismatch);
    hash.update(piece);
    return write_all(out.get(), piece);
  });
  if (!response) return fail(response.error());
  if (hash.hex() != record.sha256) return fail(mismatch);
  if (::fsync(out.get()) != 0) return fail(errno_error(errno));
  if (auto ok = below::place_temporary(cache, part, cached, out.get()); !ok) return ok;
  placed = true;
  return out.close();
}

// The full names that the follower's Thunderstore extras depend on directly, by the index's
// record of the installed version (or the package's newest when the index lacks it).
Result<std::set<std::string>> extras_dependencies(AppState& state, const Profile& profile) {
  auto index = ts::ensure_index(state);
  if (!index) return fail(index.error());
  std::set<std::string> keep;
  for (const ModEntry& m : profile.mods) {
    if (!m.localExtra || m.custom) continue;
    const ts::Package* package = ts::find_package(**index, m.fullName);
    if (!package || package->versions.empty()) continue;
    const ts::PackageVersion* version = ts::find_version(*package, m.version);
    if (!version) version = &package->versions.front();
    for (const std::string& text : version->dependencies) {
      if (auto dep = ts::parse_dependency(text)) keep.insert(dep->first);
    }
  }
  return keep;
}

}  // namespace

Result<std::vector<std::string>> apply_remote_profile(AppState& state, Profile& profile, bool approve_custom) {
  auto linked = require_sync_link(std::as_const(profile));
  if (!linked) return fail(linked.error());
  const SyncLink link = **linked;

  auto remote = fetch_remote_profile(*state.client, link.server, link.code);
  if (!remote) return fail(remote.error());
  const ModLists lists = plan_mod_lists(profile, *remote);
  const SyncPlan plan = diff_mod_lists(lists.current, lists.target);
  auto folder = profile_dir(state.data_dir, profile.id);
  if (!folder) return fail(folder.error());
  const bool owner = link.role == SyncRole::Owner;
  const bool install_custom = owner || approve_custom;

  std::vector<ModEntry> install_list;
  std::vector<std::string> waiting;
  for (const ModEntry& e : plan.install) {
    if (!e.custom) install_list.push_back(e);
  }
  // Every custom file is fetched before anything is installed, so one that fails its check
  // stops the run while the profile is still untouched.
  for (const ModEntry& e : plan.install) {
    if (!e.custom) continue;
    if (!install_custom) {
      waiting.push_back(e.fullName);
      continue;
    }
    const CustomFile& record = *e.custom;
    const fs::path cache = state.data_dir / "cache";
    const fs::path cached = custom_file_path(fs::path(), record);
    // Only a file whose hash matched ever gets this name, so it is not hashed again.
    if (!below::exists(cache, cached)) {
      emit_progress(state, say(kDownloadingCustom, {record.file_name}), 0, 0);
      if (auto ok = validate_custom_file(record); !ok) return fail(ok.error());
      if (auto ok = download_custom_file(state, link, record, cache, cached); !ok) return fail(ok.error());
    }
    install_list.push_back(e);
  }

  const bool installs_happened = !install_list.empty();
  if (installs_happened) {
    const bool packages =
        std::any_of(install_list.begin(), install_list.end(), [](const ModEntry& e) { return !e.custom; });
    Status installed;
    if (packages) {
      auto index = ts::ensure_index(state);
      if (!index) return fail(index.error());
      installed = install_mods(state, profile, std::move(install_list), **index);
    } else {
      // Custom files only: the package list is not needed.
      installed = install_mods(state, profile, std::move(install_list), ts::PackageIndex{});
    }
    if (!installed) return fail(installed.error());
  }

  std::set<std::string> keep;
  if (!owner && !plan.remove.empty() &&
      std::any_of(profile.mods.begin(), profile.mods.end(), [](const ModEntry& m) { return m.localExtra; })) {
    auto deps = extras_dependencies(state, profile);
    if (!deps) return fail(deps.error());
    keep = std::move(*deps);
  }
  for (const std::string& name : plan.remove) {
    if (keep.contains(name)) {
      // The user's extra needs it: it stays, as the user's own.
      if (ModEntry* m = find_mod(profile.mods, name)) m->localExtra = true;
      continue;
    }
    // A name that is no full name has no folders of ours and never reaches the file system.
    // The folders go and the profile without the mod is saved as one step.
    Profile next = profile;
    std::erase_if(next.mods, [&](const ModEntry& m) { return m.fullName == name; });
    const Record record{next};
    if (auto ok = remove_mod_files(*folder, name, &record); !ok) return fail(ok.error());
    profile = std::move(next);
  }
  for (const ModEntry& t : plan.toggle) {
    Profile next = profile;
    if (ModEntry* m = find_mod(next.mods, t.fullName)) m->enabled = t.enabled;
    const Record record{next};
    if (auto ok = set_mod_enabled(*folder, t.fullName, t.enabled, &record); !ok) return fail(ok.error());
    profile = std::move(next);
  }
  if (owner) return waiting;

  const bool first_sync = link.revision == 0;
  const bool forced = remote->config_forced > link.configForced;
  const bool changed = remote->config_sha256 != link.configSha256;
  std::optional<std::string> config_hash = link.configSha256;
  if (remote->config_sha256 && (installs_happened || forced || first_sync || changed)) {
    emit_progress(state, say(kDownloadingConfig), 0, 0);
    HttpRequest request;
    request.url = profile_config_url(link.server, link.code);
    auto archive = sync_request(*state.client, request, kMaxConfigArchive);
    if (!archive) return fail(archive.error());
    // The owner's settings replace the user's only on the first sync or when pushed.
    auto unpacked = unpack_config_zip(*folder, archive->body, {}, first_sync || forced);
    if (!unpacked) return fail(unpacked.error());
    config_hash = sha256_hex(archive->body);
  }

  profile.gameServer = remote->game_server;
  if (profile.sync) {
    profile.sync->revision = remote->revision;
    profile.sync->configSha256 = std::move(config_hash);
    profile.sync->configForced = remote->config_forced;
    profile.sync->lastSynced = now_rfc3339();
  }
  return waiting;
}

Result<Profile> apply_and_save(AppState& state, Profile profile, bool approve_custom) {
  const ProgressEnd ends(state);
  auto applied = apply_remote_profile(state, profile, approve_custom);
  if (auto saved = save_profile(state.data_dir, profile); !saved) return fail(saved.error());
  if (!applied) return fail(applied.error());
  return profile;
}

Result<Profile> sync_apply(AppState& state, std::string_view profile_id, bool approve_custom) {
  std::lock_guard<ProfileLock> lock(state.profile_lock);
  auto profile = load_profile(state.data_dir, profile_id);
  if (!profile) return fail(profile.error());
  return apply_and_save(state, std::move(*profile), approve_custom);
}

}  // namespace tovik
