// The install routine: puts a list of mods into a profile (downloading package archives into
// the package cache), and installing one package with its dependencies.
//
// Callers hold `profile_lock` for the whole call; `install_mods` takes no lock itself and
// reads the index through the handle it is given. It saves the profile with each item, as
// part of that item's commit (install/mod_files.hpp), so profile.json lists every package
// whose files are in place, after a kill too. Those saves are not flushed to the disk: each
// caller saves the profile once more when it ends, flushed.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/app_state.hpp"
#include "profile/profile.hpp"
#include "thunderstore/index.hpp"

namespace tovik {

// The only address prefixes a package archive is fetched from.
inline constexpr std::string_view kSitePrefix = "https://thunderstore.io/";
inline constexpr std::string_view kDownloadPrefix = "https://gcdn.thunderstore.io/";

// data_dir/cache/packages
[[nodiscard]] std::filesystem::path package_cache_dir(const std::filesystem::path& data_dir);
// Whether a name in the package cache is the temporary name of an archive's download:
// "<full name>-<version>.part".
[[nodiscard]] bool is_package_download_temporary(std::string_view name);

// Sets the version of the first entry named `full_name`, or appends a new entry; then keeps
// `mods` sorted by lower-cased full name (stable).
void record_installed_mod(Profile& profile, std::string_view full_name, std::string_view version);

// Installs the items in order, stopping at the first failure; the items before it stay
// installed, recorded and saved: each item's files and the profile (as it is in memory, with
// the item recorded) are committed together. Does not resolve dependencies.
[[nodiscard]] Status install_mods(AppState& state, Profile& profile, std::vector<ModEntry> items,
                                  const thunderstore::PackageIndex& index);

// What every installing command ends with: `install_mods`, then the profile saved also after
// a failed item (finished items stay recorded), then "progress-done" whatever happened.
// Answers the saved profile, or the install's error once the profile is saved.
[[nodiscard]] Result<Profile> install_and_save(AppState& state, Profile profile, std::vector<ModEntry> items,
                                               const thunderstore::PackageIndex& index);

// The first entry whose full name equals `full_name` byte for byte.
[[nodiscard]] const ModEntry* find_mod(const std::vector<ModEntry>& mods, std::string_view full_name);
[[nodiscard]] ModEntry* find_mod(std::vector<ModEntry>& mods, std::string_view full_name);

// The (full name, version) pairs that installing `full_name` at `version` needs, dependencies
// first; dependencies the profile holds at the chosen version or higher are left out.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> resolve_install_list(
    const thunderstore::PackageIndex& index, const Profile& profile, std::string_view full_name,
    std::string_view version);

// The page's `install_package`: locks, resolves, installs, saves, sends "progress-done".
[[nodiscard]] Result<Profile> install_package(AppState& state, std::string_view profile_id, std::string_view full_name,
                                              const std::optional<std::string>& version);

}  // namespace tovik
