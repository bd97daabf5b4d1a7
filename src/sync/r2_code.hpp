// The r2modman profile code: "#r2modman", a line feed and one line of padded base64 of a zip
// archive holding "export.r2x" (the mod list) first and the profile's config files under
// "BepInEx/config/". Built and read whole in memory; nothing touches the disk.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "profile/profile.hpp"
#include "sync/r2_yaml.hpp"

namespace tovik {

// Codes come from a service anyone can write to: a code text and its mod list are refused
// beyond these sizes before they are decoded or parsed.
inline constexpr size_t kMaxR2CodeBytes = 64u << 20;
inline constexpr size_t kMaxR2ExportBytes = 16u << 20;

inline constexpr std::string_view kR2Header = "#r2modman";
inline constexpr std::string_view kR2ExportEntry = "export.r2x";
inline constexpr std::string_view kR2ConfigPrefix = "BepInEx/config/";

struct R2Code {
  std::string profileName;     // as read, not trimmed
  std::vector<ModEntry> mods;  // the entries with a valid full name, in the code's order
  std::string archive;         // the decoded zip archive, for the config files
};

// The code text for a profile's name, its mods and the zip snapshot of its config folder
// (folder entries of the snapshot are left out).
[[nodiscard]] Result<std::string> build_r2_code(std::string_view profile_name, const std::vector<R2Mod>& mods,
                                                std::string_view config_snapshot);

[[nodiscard]] Result<R2Code> parse_r2_code(std::string_view text);

// The mod as the code lists it; nothing when its version is not three numbers.
[[nodiscard]] std::optional<R2Mod> r2_mod_from_entry(const ModEntry& mod);

}  // namespace tovik
