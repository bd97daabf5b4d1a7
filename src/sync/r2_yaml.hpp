// The mod list of an r2modman profile code ("export.r2x", YAML): read by strict typing rules
// from whatever r2modman and other managers write, and written in the one form we produce.
//
// Reading takes texts as written (an unquoted true, 12 or ~ stays text), booleans only as
// plain true/True/TRUE/false/False/FALSE, numbers only as plain core-schema integers.
// Aliases are resolved by sharing the anchored node; the reading work they can cause is
// bounded, and nesting is limited, so a small text cannot expand into unbounded work.
// Pure functions: no file, no network, no state between calls.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tovik {

struct R2Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  bool operator==(const R2Version&) const = default;
};

struct R2Mod {
  std::string name;
  R2Version version;
  bool enabled = true;
  bool operator==(const R2Mod&) const = default;
};

struct R2Export {
  std::string profileName;
  std::vector<R2Mod> mods;
  bool operator==(const R2Export&) const = default;
};

// Deepest nesting of collections the reader follows.
inline constexpr size_t kMaxYamlDepth = 128;

// The record, or the reader's description of what failed and where ("mods[1].version:
// missing field `patch` at line 4 column 5").
[[nodiscard]] std::expected<R2Export, std::string> read_r2_export(std::string_view text);

// Block style, sequences at the indentation of their key, no line folding, Unicode as is,
// texts that would read back as another type single-quoted, multi-line texts as literal
// blocks, "mods: []" when there are none. Fails only with the YAML writer's own description.
[[nodiscard]] Result<std::string> write_r2_export(const R2Export& record);

}  // namespace tovik
