// Changing the mods a profile already holds: removing, switching on and off, marking as the
// user's own extras, and updating to newer versions.
//
// The commands take `profile_lock` for their whole body (downloads included) and may take
// the index lock through `ensure_index` while holding it, never the other way round. The
// pure helpers below take no lock and touch no file.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/app_state.hpp"
#include "profile/profile.hpp"
#include "thunderstore/index.hpp"

namespace tovik {

[[nodiscard]] bool is_follower(const Profile& profile);

// In a follower's profile a mod the profile holds without `localExtra` is the owner's:
// refused with the owner message. Everything else passes.
[[nodiscard]] Status ensure_own_extra(const Profile& profile, std::string_view full_name);

// Removes every entry named exactly `full_name`; the others keep their order.
void remove_mod_entries(std::vector<ModEntry>& mods, std::string_view full_name);

// The installed mods reached from `start` through the dependencies of installed mods. A
// start name is in it only when some reached mod depends on it.
[[nodiscard]] std::unordered_set<std::string> installed_dependency_closure(const thunderstore::PackageIndex& index,
                                                                           const std::vector<ModEntry>& mods,
                                                                           const std::vector<std::string>& start);

// Whether `entry` is another mod that stays in the published pack when `target` (with its
// closure `closure`) leaves it.
[[nodiscard]] bool is_other_pack_mod(std::string_view target, const std::unordered_set<std::string>& closure,
                                     const ModEntry& entry);

// (full name, latest version text) when the index's latest version is greater than the
// installed one; never for a version text that does not parse.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> update_candidate(
    const thunderstore::PackageIndex& index, const std::pair<std::string, std::string>& installed);

// Sets `localExtra` on the mod and on the part of its installed dependencies that the rest
// of the pack does not need (`local`), or on the mod and all its installed dependencies
// (not `local`). Without an index only the mod itself changes. `fromServer` mods and the
// BepInEx pack are never marked.
void mark_local(Profile& profile, const thunderstore::PackageIndex* index, std::string_view full_name, bool local);

// The page's commands: each locks, loads, changes folders and list, saves and answers the
// saved profile.
[[nodiscard]] Result<Profile> uninstall_mod(AppState& state, std::string_view profile_id, std::string_view full_name);
[[nodiscard]] Result<Profile> toggle_mod(AppState& state, std::string_view profile_id, std::string_view full_name,
                                         bool enabled);
[[nodiscard]] Result<Profile> set_mod_local(AppState& state, std::string_view profile_id, std::string_view full_name,
                                            bool local);
[[nodiscard]] Result<Profile> update_mods(AppState& state, std::string_view profile_id,
                                          const std::optional<std::vector<std::string>>& names);

}  // namespace tovik
