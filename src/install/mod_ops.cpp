/*
 * Edits the mod list of a stored profile on behalf of four commands, which run under the profile
 * lock and refuse a change before anything is written. Uninstalling and toggling build a changed
 * copy of the profile and pass it as a Record to the folder operation. Marking a mod local touches
 * no folders, so it saves the profile directly. Updating only gathers newer versions and leaves
 * the rest to install_and_save. Which mods follow a marked one is worked out by walking
 * dependencies among the installed entries.
 */
#include "install/mod_ops.hpp"

#include <algorithm>
#include <mutex>

#include "install/install.hpp"
#include "install/mod_files.hpp"
#include "thunderstore/cache.hpp"
#include "thunderstore/names.hpp"

namespace tovik {

namespace ts = thunderstore;

namespace {

constexpr Text kOwnersMod{"Ten mod ustala właściciel profilu. Możesz zmieniać tylko swoje dodatki.",
                          "The profile owner manages this mod. You can only change your own extras."};
constexpr Text kServerFolderMod{
    "Ten mod pochodzi z folderu serwera gry - usuń go tam albo wyłącz dla graczy w zakładce Synchronizacja",
    "This mod comes from the game server folder - remove it there or turn it off for players in the Sync tab"};
constexpr Text kFriendsProfile{"W profilu od znajomego wszystko, co dodasz sam, i tak jest tylko u ciebie.",
                               "In a profile from a friend, everything you add yourself is already only yours."};
constexpr Text kNoSuchMod{"Nie ma takiego moda", "No such mod"};
constexpr Text kKeptInPack{"Tego moda nie można wyłączyć z paczki", "This mod can't be left out of the pack"};

}  // namespace

bool is_follower(const Profile& profile) { return profile.sync && profile.sync->role == SyncRole::Follower; }

// A name the profile does not hold passes even for a follower, so callers must cope with an absent
// entry themselves.
Status ensure_own_extra(const Profile& profile, std::string_view full_name) {
  if (!is_follower(profile)) return {};
  const ModEntry* held = find_mod(profile.mods, full_name);
  if (held && !held->localExtra) return fail(AppError::msg(kOwnersMod));
  return {};
}

void remove_mod_entries(std::vector<ModEntry>& mods, std::string_view full_name) {
  std::erase_if(mods, [&](const ModEntry& m) { return m.fullName == full_name; });
}

// Works through a list of names still to expand. With A needing B and B needing A, starting from A
// gives {B, A}: A is expanded a second time, finds B already present, and the loop ends.
std::unordered_set<std::string> installed_dependency_closure(const ts::PackageIndex& index,
                                                             const std::vector<ModEntry>& mods,
                                                             const std::vector<std::string>& start) {
  std::unordered_set<std::string> result;
  std::vector<std::string> work = start;
  while (!work.empty()) {
    // Takes its own copy of the name, because pop_back destroys the slot and later pushes may move
    // the vector's storage.
    const std::string name = std::move(work.back());
    work.pop_back();
    const ModEntry* entry = find_mod(mods, name);
    if (!entry) continue;
    const ts::Package* package = ts::find_package(index, entry->fullName);
    if (!package) continue;  // a custom mod, or gone from the repository: no dependencies
    const ts::PackageVersion* version = ts::find_version(*package, entry->version);
    // An installed version the index does not list borrows the dependencies of the front one, so
    // the result may differ from what that version really needed. Relies on versions not being
    // empty.
    if (!version) version = &package->versions.front();
    for (const std::string& text : version->dependencies) {
      auto dep = ts::dependency_name(text);
      // Testing the result before inserting is what ends the walk on cycles: a dependency is
      // queued once at most.
      if (!dep || !find_mod(mods, *dep) || result.contains(*dep)) continue;
      result.insert(*dep);
      work.push_back(std::move(*dep));
    }
  }
  return result;
}

// An entry already marked as an extra does not count, so it cannot hold a shared dependency in the
// pack.
bool is_other_pack_mod(std::string_view target, const std::unordered_set<std::string>& closure, const ModEntry& entry) {
  if (entry.fullName == target || entry.localExtra) return false;
  return !closure.contains(entry.fullName);
}

std::optional<std::pair<std::string, std::string>> update_candidate(
    const ts::PackageIndex& index, const std::pair<std::string, std::string>& installed) {
  const ts::Package* package = ts::find_package(index, installed.first);
  if (!package) return std::nullopt;
  const std::string& latest_text = package->versions.front().version_number;
  auto latest = ts::parse_version(latest_text);
  if (!latest) return std::nullopt;
  auto current = ts::parse_version(installed.second);
  // Strictly greater, so an equal or newer installed version yields no update.
  if (!current || !(*latest > *current)) return std::nullopt;
  return std::pair{installed.first, latest_text};
}

void mark_local(Profile& profile, const ts::PackageIndex* index, std::string_view full_name, bool local) {
  std::unordered_set<std::string> targets{std::string(full_name)};
  if (index) {
    const auto closure = installed_dependency_closure(*index, profile.mods, {std::string(full_name)});
    // A mod going back into the pack brings its whole closure along, since the pack must contain
    // what it depends on.
    if (!local) {
      targets.insert(closure.begin(), closure.end());
    } else {
      std::vector<std::string> others;
      for (const ModEntry& m : profile.mods)
        if (is_other_pack_mod(full_name, closure, m)) others.push_back(m.fullName);
      // Finds what the rest of the pack still needs. If A needs B and C, and D needs C, marking A
      // gives closure {B, C}, others [D] and kept {C}, so only A and B become local.
      const auto kept = installed_dependency_closure(*index, profile.mods, others);
      for (const std::string& name : closure)
        if (!kept.contains(name) && name != kBepInExPack) targets.insert(name);
    }
  }
  // Flags change only after the targets are complete, because is_other_pack_mod reads localExtra
  // while they are being chosen.
  for (ModEntry& m : profile.mods)
    if (!m.fromServer && targets.contains(m.fullName)) m.localExtra = local;
}

// Only the named mod goes: its dependencies stay installed, and mods that depend on it are not
// checked.
Result<Profile> uninstall_mod(AppState& state, std::string_view profile_id, std::string_view full_name) {
  std::lock_guard<ProfileLock> lock(state.profile_lock);
  auto profile = load_profile(state.data_dir, profile_id);
  if (!profile) return fail(profile.error());
  if (auto ok = ensure_own_extra(*profile, full_name); !ok) return fail(ok.error());
  if (const ModEntry* held = find_mod(profile->mods, full_name); held && held->fromServer)
    return fail(AppError::msg(kServerFolderMod));
  auto dir = profile_dir(state.data_dir, profile_id);
  if (!dir) return fail(dir.error());
  Profile next = *profile;
  remove_mod_entries(next.mods, full_name);
  // Only a valid full name has folders of ours; any other text touches no file. The folders
  // go and profile.json is saved as one step.
  const Record record{next};
  if (auto ok = remove_mod_files(*dir, full_name, &record); !ok) return fail(ok.error());
  return next;
}

Result<Profile> toggle_mod(AppState& state, std::string_view profile_id, std::string_view full_name, bool enabled) {
  std::lock_guard<ProfileLock> lock(state.profile_lock);
  auto profile = load_profile(state.data_dir, profile_id);
  if (!profile) return fail(profile.error());
  if (auto ok = ensure_own_extra(*profile, full_name); !ok) return fail(ok.error());
  auto dir = profile_dir(state.data_dir, profile_id);
  if (!dir) return fail(dir.error());
  Profile next = *profile;
  // Must happen before the Record is built from this copy, as that is the list to be saved.
  // Dependencies keep their own state.
  if (ModEntry* held = find_mod(next.mods, full_name)) held->enabled = enabled;
  const Record record{next};
  if (auto ok = set_mod_enabled(*dir, full_name, enabled, &record); !ok) return fail(ok.error());
  return next;
}

Result<Profile> set_mod_local(AppState& state, std::string_view profile_id, std::string_view full_name, bool local) {
  std::lock_guard<ProfileLock> lock(state.profile_lock);
  auto profile = load_profile(state.data_dir, profile_id);
  if (!profile) return fail(profile.error());
  if (is_follower(*profile)) return fail(AppError::msg(kFriendsProfile));
  const ModEntry* held = find_mod(profile->mods, full_name);
  if (!held) return fail(AppError::msg(kNoSuchMod));
  // Checked here because mark_local takes the named mod as a target without comparing it to
  // kBepInExPack, and would still mark the dependencies of a server mod.
  if (held->fromServer || full_name == kBepInExPack) return fail(AppError::msg(kKeptInPack));
  // Without the list the mod alone changes; the failure is not the user's concern here.
  auto index = ts::ensure_index(state);
  mark_local(*profile, index ? index->get() : nullptr, full_name, local);
  if (auto saved = save_profile(state.data_dir, *profile); !saved) return fail(saved.error());
  return std::move(*profile);
}

Result<Profile> update_mods(AppState& state, std::string_view profile_id,
                            const std::optional<std::vector<std::string>>& names) {
  std::lock_guard<ProfileLock> lock(state.profile_lock);
  // Unlike in set_mod_local, a missing index ends the command, since there is nothing to compare
  // versions with.
  auto index = ts::ensure_index(state);
  if (!index) return fail(index.error());
  auto profile = load_profile(state.data_dir, profile_id);
  if (!profile) return fail(profile.error());
  const bool follower = is_follower(*profile);

  std::vector<std::pair<std::string, std::string>> updates;
  for (const ModEntry& m : profile->mods) {
    if (m.fromServer || m.custom || (follower && !m.localExtra)) continue;
    // No list at all means every eligible mod, while an empty list selects none.
    if (names && std::find(names->begin(), names->end(), m.fullName) == names->end()) continue;
    if (auto candidate = update_candidate(**index, {m.fullName, m.version})) updates.push_back(std::move(*candidate));
  }
  std::vector<ModEntry> items;
  for (auto& [name, version] : updates) {
    ModEntry item;
    // Looked up before the name is moved away below. The pointer goes into profile->mods, so it
    // must not be used once the profile is handed over.
    const ModEntry* held = find_mod(profile->mods, name);
    // A mod that was switched off stays off after its update.
    item.enabled = held ? held->enabled : true;
    item.fullName = std::move(name);
    item.version = std::move(version);
    // An owner's only-mine mark does not survive an update; a follower's extra stays theirs.
    item.localExtra = follower;
    items.push_back(std::move(item));
  }
  return install_and_save(state, std::move(*profile), std::move(items), **index);
}

}  // namespace tovik
