/*
 * Checks package names and takes dependency and version texts apart with plain scans. The two
 * dependency functions cut at the last hyphen, but only `parse_dependency` goes on to check the
 * version part. Version texts go through `parse_version`, which hands its three dot-separated
 * parts to `read_part`, so comparing and splitting accept the same numbers.
 */
#include "thunderstore/names.hpp"

#include "core/text.hpp"

namespace tovik::thunderstore {
namespace {

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::optional<uint32_t> read_part(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Catches a lone "+" as well as the empty middle part of "1..3".
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so `v * 10 + 9` cannot overflow 64 bits however long the text is:
    // 4294967296 is refused at its tenth digit.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

bool is_valid_full_name(std::string_view name) {
  size_t hyphen = name.find('-');
  if (hyphen == std::string_view::npos || hyphen == 0 || hyphen + 1 == name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i != hyphen && !is_name_char(name[i])) return false;  // a second hyphen fails here too
  }
  return true;
}

std::optional<Version> parse_version(std::string_view text) {
  std::string_view s = trim(text);
  size_t a = s.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = s.find('.', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  if (s.find('.', b + 1) != std::string_view::npos) return std::nullopt;
  auto major = read_part(s.substr(0, a));
  // For "1.2.3", `a` is 1 and `b` is 3, so this takes one character from position 2.
  auto minor = read_part(s.substr(a + 1, b - a - 1));
  auto patch = read_part(s.substr(b + 1));
  if (!major || !minor || !patch) return std::nullopt;
  return Version{*major, *minor, *patch};
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  return parse_version(a).value_or(Version{}) <=> parse_version(b).value_or(Version{});
}

std::optional<std::pair<std::string, std::string>> parse_dependency(std::string_view text) {
  size_t last = text.rfind('-');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view name = text.substr(0, last);
  std::string_view version = text.substr(last + 1);
  if (!parse_version(version)) return std::nullopt;
  // The name is not held to `is_valid_full_name`: "A-B-C-1.0.0" gives "A-B-C", while "Name-1.0.0"
  // gives nothing.
  if (name.find('-') == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(name), std::string(version)};
}

std::optional<std::string> dependency_name(std::string_view text) {
  size_t last = text.rfind('-');
  if (last == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(0, last));
}

}  // namespace tovik::thunderstore
