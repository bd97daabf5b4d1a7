// Custom mods: a ".dll" or ".zip" file the user picks, described by a custom-file record,
// kept in the custom-file cache under its SHA-256 and installed as "Custom-<name>".
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/app_state.hpp"
#include "profile/profile.hpp"

namespace tovik {

// Every character other than an ASCII letter, digit or " _-.()" becomes one "_".
[[nodiscard]] std::string sanitize_file_name(std::string_view name);

// "Custom-" and the cleaned name: a final ".dll"/".zip" dropped, trimmed, every other
// character than an ASCII letter or digit made "_", runs of "_" made one, "_" dropped at
// both ends, cut to 60 characters. Nothing left: "Enter a mod name (letters or digits)".
[[nodiscard]] Result<std::string> custom_mod_full_name(std::string_view name);

[[nodiscard]] std::string first_custom_version();

// The version for a custom mod replacing `held` (a mod of the same full name), or the first.
// A patch number that would leave the version's 32-bit range is refused: the next version
// must read back as a greater one.
[[nodiscard]] Result<std::string> next_custom_version(const ModEntry* held);

[[nodiscard]] bool same_custom_file(const std::optional<CustomFile>& held, const CustomFile& added);

// Turns any failure to open bytes as a zip archive into "This is not a valid .zip file".
[[nodiscard]] Status invalid_zip_error(Status opened);

// The last plain component of a path (a trailing separator still names the last one);
// nothing for an empty path, a root alone or a final "..".
[[nodiscard]] std::optional<std::string> path_file_name(std::string_view path);

// Reads at most `limit` bytes from `path`. Opening never waits for a writer, so a FIFO or a
// device that reports no size is read only up to the limit.
[[nodiscard]] Result<std::string> read_at_most(const std::filesystem::path& path, uint64_t limit);

// The page's `add_custom_mod`: locks, checks and caches the file, installs it (with the
// BepInEx pack when the profile lacks it), saves, sends "progress-done" and answers the
// saved profile.
[[nodiscard]] Result<Profile> add_custom_mod(AppState& state, std::string_view profile_id, std::string_view path,
                                             std::string_view name);

}  // namespace tovik
