// Package full names, dependency texts and version numbers. Pure functions on texts: none
// fails, none allocates beyond the texts it answers, any thread may call them.
#pragma once
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovik::thunderstore {

struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// "Owner-Name": exactly one hyphen, both parts non-empty ASCII letters, digits or "_".
[[nodiscard]] bool is_valid_full_name(std::string_view name);

// "1.2.3" with Unicode white space around it; each part an unsigned decimal that fits
// 32 bits, one leading "+" allowed.
[[nodiscard]] std::optional<Version> parse_version(std::string_view text);

// Orders two version texts by number; a text that does not parse counts as 0.0.0.
[[nodiscard]] std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// "Owner-Name-1.2.3" split at its last hyphen into the name and the version text, both as
// written; nothing when the version does not parse or the name holds no hyphen.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> parse_dependency(std::string_view text);

// Everything before the last hyphen, or nothing when there is none.
[[nodiscard]] std::optional<std::string> dependency_name(std::string_view text);

}  // namespace tovik::thunderstore
