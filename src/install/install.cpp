/*
 * Installs Thunderstore packages and cached custom files into a profile and keeps the profile's
 * mod list in step with what is installed. install_package resolves a package and its dependencies
 * into an ordered list, and install_and_save, which custom mods use too, works through such a list
 * and saves the profile. Each package item takes its archive from the cache or downloads it there
 * first, then hands it to a blocking unpack task. The caller's Profile takes over an item only
 * after that item's task succeeded, so after a failure it lists just the items that finished.
 * install_package holds profile_lock from before the load until after the save; the functions
 * below it take no lock themselves.
 */
#include "install/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "core/blocking.hpp"
#include "core/confined.hpp"
#include "core/text.hpp"
#include "install/mod_files.hpp"
#include "install/zip_reader.hpp"
#include "profile/custom_file.hpp"
#include "thunderstore/cache.hpp"
#include "thunderstore/names.hpp"

namespace tovik {

namespace fs = std::filesystem;
namespace ts = thunderstore;

namespace {

constexpr Text kNotOnThunderstore{"Nie ma na Thunderstore: {}", "Not found on Thunderstore: {}"};
constexpr Text kRejectedUrl{"Odrzucono adres spoza Thunderstore: {}", "Rejected a non-Thunderstore URL: {}"};
constexpr Text kCustomMissing{"Brak pliku własnego moda {}", "Custom mod file {} is missing"};
constexpr Text kInstalling{"{} - instaluję", "{} - installing"};
constexpr Text kInstallingCustom{"[{}/{}] {} - instaluję", "[{}/{}] {} - installing"};
constexpr Text kInvalidVersion{"Nieprawidłowy numer wersji: {}", "Invalid version number: {}"};
constexpr Text kOwnersMod{"Ten mod masz już od właściciela profilu.",
                          "You already have this mod from the profile owner."};
constexpr Text kNoSuchMod{"Nie ma takiego moda", "No such mod"};
// Filled with the comma-separated names gathered by resolve_install_list, while kNotOnThunderstore
// names the single item being installed.
constexpr Text kMissingDependencies{"Nie znaleziono na Thunderstore: {}", "Not found on Thunderstore: {}"};

// An archive is downloaded under its cache name with this extension in place of ".zip".
constexpr std::string_view kDownloadSuffix = ".part";

AppError errno_error(int e) { return AppError::io(std::error_code(e, std::generic_category())); }

// Any stat failure counts as not there, not only a missing file; stat follows links, so a dangling
// link counts as not there too.
bool metadata_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// A version text names a cache file only when it is one plain path component.
bool is_plain_component(std::string_view text) {
  // The explicit length 4 is needed because the set holds a NUL: without it the view would end
  // there and the colon would not be looked for. A version such as "1.0/2" is refused,
  // "1.0.0-beta" passes.
  if (text.empty() || text == "." || text == "..") return false;
  return text.find_first_of(std::string_view("/\\\0:", 4)) == std::string_view::npos;
}

// Downloads into the ".part" file `out`, which it opens when the answer is good, and keeps
// it only when it opens as a zip archive.
Status fetch_archive(AppState& state, const std::string& url, const fs::path& cache, const fs::path& part,
                     std::optional<UniqueFd>& out, const std::string& label) {
  HttpRequest req;
  req.url = url;
  req.https_only = true;  // redirects must stay on https
  // The callbacks can only answer false to stop the transfer, so they leave the reason here. It is
  // looked at before the stream's own result, which would hide the real cause.
  std::optional<AppError> error;
  uint64_t total = 0, received = 0;
  // Called from on_head once the status is known to be good, or after the stream when the head
  // callback opened nothing. A refused answer therefore never creates a file.
  auto open_part = [&]() -> Status {
    auto opened = below::create_temporary(cache, part);
    if (!opened) return fail(opened.error());
    out = std::move(*opened);
    return {};
  };
  auto on_head = [&](const HttpResponse& head) {
    if (head.status < 200 || head.status > 299) {
      error = AppError::http(say("HTTP status {} for url ({})", {std::to_string(head.status), head.url}));
      return false;
    }
    // Without a Content-Length the total stays 0, and progress is sent with that 0.
    total = head.content_length().value_or(0);
    if (auto ok = open_part(); !ok) {
      error = ok.error();
      return false;
    }
    return true;
  };
  auto on_data = [&](std::string_view piece) {
    if (!out) return false;
    received += piece.size();
    if (auto ok = write_all(out->get(), piece); !ok) {
      error = ok.error();
      return false;
    }
    emit_progress(state, label, received, total);
    return true;
  };
  auto sent = state.client->stream(req, on_head, on_data);
  if (error) return fail(*error);
  if (!sent) return fail(sent.error());
  // With no file open, the status has not been judged by on_head either, so the same check is made
  // here. The file opened next is empty and fails the archive test below, which gives the caller
  // an error instead of a cached empty file.
  if (!out) {  // an empty body: the head came with no piece
    if (sent->status < 200 || sent->status > 299)
      return fail(AppError::http(say("HTTP status {} for url ({})", {std::to_string(sent->status), sent->url})));
    if (auto ok = open_part(); !ok) return ok;
  }
  // The contents are flushed before download_archive gives the file its final name, so a crash
  // cannot leave that name on a file whose data never reached the disk.
  if (::fsync(out->get()) != 0) return fail(errno_error(errno));
  // An error page answered with 200 (a captive portal, a CDN's notice) is no archive.
  if (auto zip = ZipArchive::open_fd(out->get()); !zip) return fail(zip.error());
  return {};
}

Status download_archive(AppState& state, const std::string& url, const fs::path& cache, const fs::path& archive,
                        const std::string& label) {
  // Both names stay inside the cache folder: a link at either is replaced, never followed.
  // Another copy of the program may download the same archive at once: each writes a file
  // of its own under the temporary name (core/confined.hpp).
  fs::path part = archive;
  // Only the last extension changes: "Owner-Mod-1.2.0.zip" becomes "Owner-Mod-1.2.0.part", with
  // the dots of the version kept. is_package_download_temporary relies on this form.
  part.replace_extension(kDownloadSuffix);
  if (auto made = below::open_dir(cache, archive.parent_path(), true); !made) return fail(made.error());
  // Filled by fetch_archive even when it fails later, so the cleanup below can tell whether a
  // temporary was made and which open file it is.
  std::optional<UniqueFd> out;
  Status done = fetch_archive(state, url, cache, part, out, label);
  if (done) done = below::place_temporary(cache, part, archive, out->get());
  // The result of closing is the answer, so a write error that shows up only at close is still
  // reported.
  if (done) return out->close();
  // No half download stays behind to fill the disk.
  if (out) (void)below::remove_temporary(cache, part, out->get());
  // The first failure is what the caller sees; the result of the removal is dropped on purpose.
  return done;
}

// The profile once `item` is installed as `full_name` at `version`: what its files are
// committed with, so profile.json lists each package as soon as its files are in place.
Profile with_installed(const Profile& profile, const ModEntry& item, std::string_view full_name,
                       std::string_view version) {
  // Works on a copy, so a failed install leaves the caller's list as it was.
  Profile next = profile;
  record_installed_mod(next, full_name, version);
  // Looked up only after record_installed_mod, which sorts the list and moves its entries; a
  // pointer taken earlier could name another mod. It cannot be null, as the entry was just updated
  // or added.
  ModEntry* entry = find_mod(next.mods, full_name);
  entry->enabled = item.enabled;
  entry->custom = item.custom;
  entry->fromServer = item.fromServer;
  entry->localExtra = item.localExtra;
  return next;
}

// Looks the item up in the index, makes sure its archive is cached, and unpacks it. When the index
// lacks the wanted version, the first listed one is used, and the label, the cache name and the
// recorded version all follow that choice, not item.version.
Status install_package_item(AppState& state, Profile& profile, const fs::path& profile_dir, const ModEntry& item,
                            size_t i, size_t n, const ts::PackageIndex& index) {
  const ts::Package* package = ts::find_package(index, item.fullName);
  if (!package) return fail(AppError::msg(kNotOnThunderstore, {item.fullName}));
  const ts::PackageVersion* version = ts::find_version(*package, item.version);
  if (!version) version = &package->versions.front();
  const std::string label =
      fill("[{}/{}] {} {}", {std::to_string(i), std::to_string(n), package->name, version->version_number});
  // The address comes from the index and must start with one of the two known prefixes before
  // anything is requested.
  const std::string& url = version->download_url;
  if (!url.starts_with(kSitePrefix) && !url.starts_with(kDownloadPrefix))
    return fail(AppError::msg(kRejectedUrl, {url}));
  if (!is_plain_component(version->version_number))
    return fail(AppError::msg(kInvalidVersion, {version->version_number}));
  const fs::path cache = state.data_dir / "cache";
  const fs::path archive_name = fs::path("packages") / fill("{}-{}.zip", {package->full_name, version->version_number});
  const fs::path archive = cache / archive_name;
  // A fresh download was already opened as an archive in fetch_archive, so only one found in the
  // cache is tested here. A failure of another kind than Zip says nothing certain about the
  // contents: the file stays, and the install below gives the answer.
  if (!metadata_readable(archive)) {
    if (auto ok = download_archive(state, url, cache, archive_name, label); !ok) return ok;
  } else if (auto zip = ZipArchive::open(archive); !zip && zip.error().kind() == ErrorKind::Zip) {
    // A cached file that is no archive goes, so the next attempt downloads it again.
    (void)below::remove(cache, archive_name);
    return fail(zip.error());
  }
  emit_progress(state, say(kInstalling, {label}), 1, 1);
  Profile next = with_installed(profile, item, package->full_name, version->version_number);
  const Record record{next, /*flush=*/false};
  if (auto ok = run_blocking([&] {
        Status done = install_archive_task(profile_dir, package->full_name, archive, item.enabled, &record);
        // An archive whose own bytes fail (one changed in transit) fails every retry alike: it
        // leaves the cache, so the next attempt downloads it again. One that reads whole
        // failed for another reason (a full disk) and stays.
        if (!done && done.error().kind() != ErrorKind::Msg) {
          // Removed only when the check itself ran and answered no. If the archive could not be
          // read to judge it, it stays.
          if (auto whole = ZipArchive::reads_whole(archive, kPackageUnpackLimits); whole && !*whole)
            (void)below::remove(cache, archive_name);
        }
        return done;
      });
      !ok)
    return ok;
  profile = std::move(next);
  return {};
}

// Installs from the custom-file cache only: nothing is downloaded here, so the file must have been
// put there before, as add_custom_mod does. The version is recorded as the item gives it.
Status install_custom_item(AppState& state, Profile& profile, const fs::path& profile_dir, const ModEntry& item,
                           size_t i, size_t n) {
  const CustomFile& custom = *item.custom;
  // The record's hash and name become file names below: a record from elsewhere (a sync
  // server, an edited profile.json) must pass the record check first.
  if (auto ok = validate_custom_file(custom); !ok) return ok;
  const fs::path file = custom_file_path(state.data_dir / "cache", custom);
  if (!metadata_readable(file)) return fail(AppError::msg(kCustomMissing, {custom.file_name}));
  emit_progress(state, say(kInstallingCustom, {std::to_string(i), std::to_string(n), custom.file_name}), 1, 1);
  Profile next = with_installed(profile, item, item.fullName, item.version);
  const Record record{next, /*flush=*/false};
  if (auto ok = run_blocking([&] {
        return install_custom_file_task(profile_dir, item.fullName, file, custom.file_name, item.enabled, &record);
      });
      !ok)
    return ok;
  profile = std::move(next);
  return {};
}

}  // namespace

fs::path package_cache_dir(const fs::path& data_dir) { return data_dir / "cache" / "packages"; }

// Recognises the names download_archive gives its temporaries: "Owner-Mod-1.2.0.part" loses its
// suffix, then splits at the second hyphen into "Owner-Mod" and "1.2.0", and both halves must be
// valid.
bool is_package_download_temporary(std::string_view name) {
  if (!name.ends_with(kDownloadSuffix)) return false;
  name.remove_suffix(kDownloadSuffix.size());
  // A full name holds exactly one hyphen: the one after it ends the full name.
  const size_t owner_end = name.find('-');
  // A missing first hyphen is passed on as npos, because npos + 1 would wrap to 0 and start the
  // search over. Later hyphens belong to the version.
  const size_t name_end = owner_end == std::string_view::npos ? owner_end : name.find('-', owner_end + 1);
  if (name_end == std::string_view::npos) return false;
  return ts::is_valid_full_name(name.substr(0, name_end)) && is_plain_component(name.substr(name_end + 1));
}

// The match is exact, including case. The pointer leads into the vector and is good only until the
// list is changed or sorted.
const ModEntry* find_mod(const std::vector<ModEntry>& mods, std::string_view full_name) {
  for (const ModEntry& m : mods)
    if (m.fullName == full_name) return &m;
  return nullptr;
}

ModEntry* find_mod(std::vector<ModEntry>& mods, std::string_view full_name) {
  for (ModEntry& m : mods)
    if (m.fullName == full_name) return &m;
  return nullptr;
}

// Sets the version of a mod already listed and leaves its other fields alone, or adds a new entry,
// then sorts the list by lower-case name. Pointers into the list no longer name the same mods
// afterwards.
void record_installed_mod(Profile& profile, std::string_view full_name, std::string_view version) {
  if (ModEntry* m = find_mod(profile.mods, full_name)) {
    m->version = std::string(version);
  } else {
    ModEntry added;
    added.fullName = std::string(full_name);
    added.version = std::string(version);
    profile.mods.push_back(std::move(added));
  }
  // The lower-case keys are made once per mod instead of at each comparison. The sort is stable,
  // so names that differ only in case keep their order.
  std::vector<std::pair<std::string, ModEntry>> keyed;
  keyed.reserve(profile.mods.size());
  for (ModEntry& m : profile.mods) keyed.emplace_back(to_lower(m.fullName), std::move(m));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < keyed.size(); ++i) profile.mods[i] = std::move(keyed[i].second);
}

// Installs the items one after another in the given order and stops at the first failure. The
// profile then still holds the items before it: if the third of five fails, the first two are
// recorded.
Status install_mods(AppState& state, Profile& profile, std::vector<ModEntry> items, const ts::PackageIndex& index) {
  auto dir = profile_dir(state.data_dir, profile.id);
  if (!dir) return fail(dir.error());
  const size_t n = items.size();
  for (size_t i = 0; i < n; ++i) {
    const ModEntry& item = items[i];
    auto ok = item.custom ? install_custom_item(state, profile, *dir, item, i + 1, n)
                          : install_package_item(state, profile, *dir, item, i + 1, n, index);
    if (!ok) return ok;
  }
  return {};
}

// Walks the dependencies breadth-first, keeping the highest version asked for each name, and lists
// them in reverse order of discovery, so the asked package comes last. Example: A needs B 1.0 and
// C 1.0, and C needs B 1.2. B is raised to 1.2 and visited again, and the list is C, B, A.
Result<std::vector<std::pair<std::string, std::string>>> resolve_install_list(const ts::PackageIndex& index,
                                                                              const Profile& profile,
                                                                              std::string_view full_name,
                                                                              std::string_view version) {
  std::unordered_map<std::string, std::string> installed;
  for (const ModEntry& m : profile.mods) installed[m.fullName] = m.version;
  std::unordered_map<std::string, std::string> wanted{{std::string(full_name), std::string(version)}};
  std::vector<std::string> order{std::string(full_name)};
  std::deque<std::string> queue{std::string(full_name)};
  std::vector<std::string> missing;

  while (!queue.empty()) {
    const std::string name = std::move(queue.front());
    queue.pop_front();
    const ts::Package* package = ts::find_package(index, name);
    if (!package) {
      // A name can be queued more than once, so it is added only if not yet listed. The walk goes
      // on after a miss so that one error can name several packages.
      if (std::find(missing.begin(), missing.end(), name) == missing.end()) missing.push_back(name);
      continue;
    }
    const ts::PackageVersion* record = ts::find_version(*package, wanted[name]);
    if (!record) record = &package->versions.front();
    for (const std::string& text : record->dependencies) {
      auto dep = ts::parse_dependency(text);
      if (!dep) continue;
      auto& [dep_name, dep_version] = *dep;
      auto it = wanted.find(dep_name);
      // Only a strictly higher version queues a known name again, which ends dependency circles:
      // if A 1.0 needs B 1.0 and B needs A 1.0, the second request for A is dropped. The asked
      // package is in the map too, so a dependency naming a higher version of it raises it.
      if (it != wanted.end() && ts::compare_versions(dep_version, it->second) <= 0) continue;
      if (it == wanted.end()) order.push_back(dep_name);
      wanted[dep_name] = dep_version;
      queue.push_back(dep_name);
    }
  }
  if (!missing.empty()) {
    std::string names;
    for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
    return fail(AppError::msg(kMissingDependencies, {names}));
  }

  std::vector<std::pair<std::string, std::string>> list;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const std::string& name = *it;
    // Cannot be null: each name in the order was also queued and looked up, and a failed lookup
    // has already returned above.
    const ts::Package* package = ts::find_package(index, name);
    const std::string& want = wanted[name];
    const std::string chosen = ts::find_version(*package, want) ? want : package->versions.front().version_number;
    // The asked package is listed even when the profile holds the same or a newer version, so it
    // can be reinstalled or set back. A dependency is left out when the held version is enough:
    // held 1.3.0 covers a chosen 1.2.0.
    if (name != full_name) {
      auto held = installed.find(name);
      if (held != installed.end() && ts::compare_versions(held->second, chosen) >= 0) continue;
    }
    list.emplace_back(name, chosen);
  }
  return list;
}

Result<Profile> install_package(AppState& state, std::string_view profile_id, std::string_view full_name,
                                const std::optional<std::string>& version) {
  // Held until the profile is saved, so no other holder of the lock can change it between the load
  // and the save.
  std::lock_guard<ProfileLock> lock(state.profile_lock);
  auto index = ts::ensure_index(state);
  if (!index) return fail(index.error());
  auto profile = load_profile(state.data_dir, profile_id);
  if (!profile) return fail(profile.error());

  const bool follower = profile->sync && profile->sync->role == SyncRole::Follower;
  if (follower) {
    // In a follower's profile only the follower's own extras may be installed again by hand; an
    // entry without localExtra belongs to the owner.
    const ModEntry* held = find_mod(profile->mods, full_name);
    if (held && !held->localExtra) return fail(AppError::msg(kOwnersMod));
  }
  const ts::Package* package = ts::find_package(**index, full_name);
  if (!package) return fail(AppError::msg(kNoSuchMod));
  const std::string wanted = version ? *version : package->versions.front().version_number;

  auto list = resolve_install_list(**index, *profile, full_name, wanted);
  if (!list) return fail(list.error());
  // Put at the front so that it is installed before the mods. When the index does not have the
  // pack, the install goes on without it.
  if (!find_mod(profile->mods, kBepInExPack) &&
      std::none_of(list->begin(), list->end(), [](const auto& p) { return p.first == kBepInExPack; })) {
    if (const ts::Package* pack = ts::find_package(**index, kBepInExPack))
      list->insert(list->begin(), {pack->full_name, pack->versions.front().version_number});
  }

  std::vector<ModEntry> items;
  for (auto& [name, v] : *list) {
    ModEntry item;
    item.fullName = name;
    item.version = v;
    item.localExtra = follower;
    items.push_back(std::move(item));
  }
  return install_and_save(state, std::move(*profile), std::move(items), **index);
}

// Saves even after a failed install, so the packages finished before the failure stay recorded. If
// the save fails as well, its error is the one reported.
Result<Profile> install_and_save(AppState& state, Profile profile, std::vector<ModEntry> items,
                                 const ts::PackageIndex& index) {
  // Kept as a named local so that it lives until the function returns, past the save and on each
  // error path.
  const ProgressEnd ends(state);
  Status installed = install_mods(state, profile, std::move(items), index);
  if (auto saved = save_profile(state.data_dir, profile); !saved) return fail(saved.error());
  if (!installed) return fail(installed.error());
  return profile;
}

}  // namespace tovik
