// The BepInEx layout of a profile folder and every operation that writes mod files into it:
// unpacking package archives and the BepInEx pack, placing custom mod files, switching a
// mod's ".dll" files off and on, and removing a mod's folders.
//
// None of these takes a lock: callers hold `profile_lock` while they work on a profile.
// Installs unpack the whole archive below a staging folder of the profile before anything
// of the profile changes, and then move it into place (install/staging.hpp): a failed
// install leaves the mod's files, the shared config folder and the pack as they were.
// A mod's folders are BepInEx/<S>/<full name> for S in kModSubfolders; a full name reaches
// the file system only when it is a valid package full name. Every write, rename and
// removal stays inside the profile folder: a linked folder on the way is refused, and a
// link at a target is never written through (core/confined.hpp).
#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "install/staging.hpp"
#include "install/zip_reader.hpp"
#include "profile/profile.hpp"

namespace tovik {

inline constexpr std::string_view kBepInExPack = "denikson-BepInExPack_Valheim";
inline constexpr std::array<std::string_view, 4> kModSubfolders{"plugins", "patchers", "monomod", "core"};

// A package full name (`thunderstore::is_valid_full_name`), or "Invalid mod name: {name}".
[[nodiscard]] Status check_full_name(std::string_view full_name);

// A relative path by the Windows path rules ("/" and "\" both separate; "." dropped), or
// nothing for a root, a drive, a network or device prefix, a ".." or no name at all.
[[nodiscard]] std::optional<std::filesystem::path> safe_relative_path(std::string_view name);

// Writes one entry to `rel` below `root` in pieces of 8 KiB, counting its bytes against
// `budget`. Anything already at the target is kept unless `overwrite`, which replaces it (a
// link by a new file); a failed copy leaves the partial file.
[[nodiscard]] Status write_entry(ZipEntry& entry, const std::filesystem::path& root, const std::filesystem::path& rel,
                                 bool overwrite, UnpackBudget& budget);

// Replaces the mod's folders with the archive's files, routed into the loader folders; a
// config file is added only where none stands.
[[nodiscard]] Status extract_package(const std::filesystem::path& profile, std::string_view full_name,
                                     const std::filesystem::path& archive, UnpackLimits limits = kPackageUnpackLimits);
// Unpacks the pack at the profile root from the folder of its "winhttp.dll"; its config
// files only when missing, and never over the profile's own files ("profile.json") or a
// staging folder.
[[nodiscard]] Status install_bepinex_pack(const std::filesystem::path& profile, const std::filesystem::path& archive,
                                          UnpackLimits limits = kPackageUnpackLimits);

// The changes below that take a `record` (the profile as it is once the change is made)
// commit the change and the saving of the record as profile.json as one step: after a kill
// at any moment the next holder of the profile lock finds both or neither
// (install/staging.hpp), and a failed save undoes the change.
[[nodiscard]] Status install_archive_task(const std::filesystem::path& profile, std::string_view full_name,
                                          const std::filesystem::path& archive, bool enabled,
                                          const Record* record = nullptr);
[[nodiscard]] Status install_custom_file_task(const std::filesystem::path& profile, std::string_view full_name,
                                              const std::filesystem::path& cached_file, std::string_view file_name,
                                              bool enabled, const Record* record = nullptr);

// Renames ".dll" files to ".dll.old" (off) and back (on) in the mod's folders; a failed
// rename undoes the ones before it.
[[nodiscard]] Status set_mod_enabled(const std::filesystem::path& profile, std::string_view full_name, bool enabled,
                                     const Record* record = nullptr);
// The same renames in a folder and below it, one by one.
[[nodiscard]] Status set_dir_enabled(const std::filesystem::path& dir, bool enabled);
// Removes the mod's folders; the shared config folder stays.
[[nodiscard]] Status remove_mod_files(const std::filesystem::path& profile, std::string_view full_name,
                                      const Record* record = nullptr);

[[nodiscard]] bool is_zip_name(std::string_view file_name);
// base/custom/<sha256>.zip or .dll
[[nodiscard]] std::filesystem::path custom_file_path(const std::filesystem::path& base, const CustomFile& file);
// The name a cache file of `custom_file_path` is written under until it is whole: with
// `kCustomAddSuffix` by the user's add, with `kCustomDownloadSuffix` by a sync download.
inline constexpr std::string_view kCustomAddSuffix = ".tmp";
inline constexpr std::string_view kCustomDownloadSuffix = ".part";
[[nodiscard]] std::filesystem::path custom_file_temporary(const std::filesystem::path& cached, std::string_view suffix);
// Whether a name in base/custom is one of those temporary names.
[[nodiscard]] bool is_custom_file_temporary(std::string_view name);

}  // namespace tovik
