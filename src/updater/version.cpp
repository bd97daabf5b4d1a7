/*
 * Turns version text into a Version and puts two Versions in a total order. Parsing cuts the text
 * from the right, first build metadata and then pre-release, so that exactly three dotted numbers
 * remain. Each piece is then checked, and the first bad one ends the parse with its message.
 * Comparison relies on those checks: identifiers are never empty and hold only ASCII letters,
 * digits and hyphens.
 */
#include <charconv>

#include "core/error.hpp"
#include "updater/updater.hpp"

namespace tovik::updater {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Digits are checked before the conversion, so overflow is the only way from_chars can still fail.
// "0" passes, "01" does not.
Outcome<uint64_t> number(std::string_view part, std::string_view what) {
  if (part.empty()) return std::unexpected(fill("empty string, expected a semver version"));
  if (!all_digits(part)) return std::unexpected(fill("unexpected character in {} version number", {what}));
  if (part.size() > 1 && part[0] == '0') return std::unexpected(fill("invalid leading zero in {} version number", {what}));
  uint64_t n = 0;
  auto r = std::from_chars(part.data(), part.data() + part.size(), n);
  if (r.ec != std::errc()) return std::unexpected(fill("value of {} version number exceeds u64::MAX", {what}));
  return n;
}

// Empty text still yields one empty identifier and so an error, which is how "1.0.0-" and "1.0.0+"
// are refused.
Outcome<std::vector<std::string>> identifiers(std::string_view text, bool pre) {
  std::vector<std::string> out;
  std::string_view what = pre ? "pre-release" : "build metadata";
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return std::unexpected(fill("empty identifier segment in {}", {what}));
    for (char c : id) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return std::unexpected(fill("unexpected character in {}", {what}));
    }
    // Only purely numeric pre-release identifiers are held to this: "01" fails, while "0a" passes,
    // as does "01" in build metadata.
    if (pre && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return std::unexpected(std::string("invalid leading zero in pre-release identifier"));
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric identifiers compare by value and rank below alphanumeric ones.
std::strong_ordering compare_ids(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool na = all_digits(a[i]), nb = all_digits(b[i]);
    if (na && nb) {
      // No leading zeros in pre-release numbers; build numbers may have them.
      std::string_view x = a[i], y = b[i];
      while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
      while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
      // With leading zeros gone, the longer number is the larger, so 9 < 10 holds without a
      // conversion that could overflow.
      if (x.size() != y.size()) return x.size() <=> y.size();
      if (auto c = x.compare(y); c != 0) return c <=> 0;
      // Equal values with different zeros must not tie: "1" ranks below "01".
      if (auto c = a[i].size() <=> b[i].size(); c != 0) return c;
    } else if (na != nb) {
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i].compare(b[i]); c != 0) {
      return c <=> 0;
    }
  }
  // All shared identifiers are equal, so the shorter list ranks lower: alpha < alpha.1.
  return a.size() <=> b.size();
}

}  // namespace

Outcome<Version> parse_version(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  Version v;
  std::string_view rest = text;
  // The plus is cut first because build metadata may contain hyphens: "1.0.0+a-b" has no
  // pre-release.
  size_t plus = rest.find('+');
  std::string_view build;
  if (plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
  }
  // Only the first hyphen separates; "1.0.0-x-y" has the single identifier "x-y".
  size_t dash = rest.find('-');
  std::string_view pre;
  bool has_pre = dash != std::string_view::npos;
  if (has_pre) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
  }
  size_t d1 = rest.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos || rest.find('.', d2 + 1) != std::string_view::npos) {
    return std::unexpected(std::string("expected major.minor.patch version numbers"));
  }
  auto major = number(rest.substr(0, d1), "major");
  if (!major) return std::unexpected(major.error());
  auto minor = number(rest.substr(d1 + 1, d2 - d1 - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = number(rest.substr(d2 + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    auto ids = identifiers(pre, true);
    if (!ids) return std::unexpected(ids.error());
    v.pre = std::move(*ids);
  }
  if (plus != std::string_view::npos) {
    auto ids = identifiers(build, false);
    if (!ids) return std::unexpected(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

std::strong_ordering Version::operator<=>(const Version& o) const {
  if (auto c = major <=> o.major; c != 0) return c;
  if (auto c = minor <=> o.minor; c != 0) return c;
  if (auto c = patch <=> o.patch; c != 0) return c;
  // Must come before compare_ids, which would rank the empty list lowest and put 1.0.0 below
  // 1.0.0-rc.1.
  if (pre.empty() != o.pre.empty()) return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_ids(pre, o.pre); c != 0) return c;
  // Here an empty list does rank lowest: 1.0.0 < 1.0.0+1.
  return compare_ids(build, o.build);
}

}  // namespace tovik::updater
