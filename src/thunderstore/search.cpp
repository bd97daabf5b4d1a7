/*
 * Answers searches and detail lookups over the package index and writes the answers as JSON text
 * by hand. A search filters the entries into light records pointing into the index, sorts those,
 * and copies packages into summaries only for the requested page. Both kinds of answer share
 * `package_summary` and `write_package_summary`, so a package looks the same in each.
 * `matches_query` expects text that has already been through `prepare_query`, because the index
 * texts it searches are lower-cased.
 */
#include "thunderstore/search.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "core/text.hpp"

namespace tovik::thunderstore {
namespace {

// Copies stretches that need no escape in one go; `run` marks the first byte not yet copied. For
// a"b the quote at 1 flushes "a" and sets `run` to 2, and the append after the loop adds "b".
void put_string(std::string& out, std::string_view s) {
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Where plain char is signed, bytes from 0x80 up would be negative and fall into the escape
    // branch; unsigned, they pass through unchanged, so UTF-8 stays intact.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// The key is written without escaping, so it must hold no quote, backslash or control character.
void put_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// Both pointers refer into the index, so a record is usable only while the index lives unchanged.
struct Match {
  const Package* package;
  const LoweredTexts* texts;
  bool name_hit;
};

}  // namespace

PackageSummary package_summary(const Package& p) {
  // Needs at least one version, which the index guarantees for its entries; `front()` on an empty
  // list is undefined.
  const PackageVersion& latest = p.versions.front();
  // Filled by position, so the order must follow the fields of `PackageSummary`; two swapped
  // strings would still compile.
  return {p.full_name,   p.name,           p.owner,         p.description,
          p.icon,        latest.version_number, p.downloads, p.rating_score,
          p.date_updated, p.categories,    p.is_deprecated, p.package_url,
          latest.dependencies.size(), latest.file_size};
}

void write_package_summary(const PackageSummary& s, std::string& out) {
  out += '{';
  put_key(out, "fullName");
  put_string(out, s.full_name);
  out += ',';
  put_key(out, "name");
  put_string(out, s.name);
  out += ',';
  put_key(out, "owner");
  put_string(out, s.owner);
  out += ',';
  put_key(out, "description");
  put_string(out, s.description);
  out += ',';
  put_key(out, "icon");
  put_string(out, s.icon);
  out += ',';
  put_key(out, "latestVersion");
  put_string(out, s.latest_version);
  out += ',';
  put_key(out, "downloads");
  out += std::to_string(s.downloads);
  out += ',';
  put_key(out, "rating");
  out += std::to_string(s.rating);
  out += ',';
  put_key(out, "dateUpdated");
  put_string(out, s.date_updated);
  out += ',';
  put_key(out, "categories");
  out += '[';
  for (size_t i = 0; i < s.categories.size(); ++i) {
    if (i) out += ',';
    put_string(out, s.categories[i]);
  }
  out += "],";
  put_key(out, "deprecated");
  out += s.deprecated ? "true" : "false";
  out += ',';
  put_key(out, "packageUrl");
  put_string(out, s.package_url);
  out += ',';
  put_key(out, "dependencyCount");
  out += std::to_string(s.dependency_count);
  out += ',';
  put_key(out, "fileSize");
  out += std::to_string(s.file_size);
  out += '}';
}

std::string write_search_result(const SearchResult& r) {
  std::string out = "{\"total\":" + std::to_string(r.total) + ",\"items\":[";
  for (size_t i = 0; i < r.items.size(); ++i) {
    if (i) out += ',';
    write_package_summary(r.items[i], out);
  }
  out += "]}";
  return out;
}

std::string prepare_query(std::string_view query) { return to_lower(trim(query)); }

bool matches_query(std::string_view q, const LoweredTexts& t) {
  if (q.empty()) return true;
  return t.name.find(q) != std::string::npos || t.owner.find(q) != std::string::npos ||
         t.description.find(q) != std::string::npos;
}

SearchResult search_packages(const PackageIndex& index, const SearchRequest& req) {
  // A limit of 0 is kept, and gives the total with no items.
  const uint64_t limit = std::min(req.limit, kMaxPageSize);
  const std::string q = prepare_query(req.query);
  std::vector<Match> kept;
  kept.reserve(index.entries.size());
  for (size_t i = 0; i < index.entries.size(); ++i) {
    const Package& p = index.entries[i];
    // Skipped before counting, so these packages are missing from `total` too. `package_details`
    // applies no such filter.
    if (p.is_deprecated || p.has_nsfw_content) continue;
    if (req.category &&
        std::find(p.categories.begin(), p.categories.end(), *req.category) == p.categories.end()) {
      continue;
    }
    const LoweredTexts& t = index.lowered[i];
    if (!matches_query(q, t)) continue;
    // The name hit is worked out once here, so that the sort need not search texts at each
    // comparison.
    kept.push_back({&p, &t, !q.empty() && t.name.find(q) != std::string::npos});
  }
  // Each sort is stable, so packages that compare equal stay in list order and pages of the same
  // search fit together.
  if (req.sort == "name") {
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Match& a, const Match& b) { return a.texts->name < b.texts->name; });
  } else if (req.sort == "rating") {
    std::stable_sort(kept.begin(), kept.end(), [](const Match& a, const Match& b) {
      return a.package->rating_score > b.package->rating_score;
    });
  } else if (req.sort == "updated") {
    std::stable_sort(kept.begin(), kept.end(), [](const Match& a, const Match& b) {
      // Dates are compared as text, newest first only as far as they share one format whose text
      // order is time order; an empty date goes last.
      return a.package->date_updated > b.package->date_updated;
    });
  } else {
    const bool empty = q.empty();
    std::stable_sort(kept.begin(), kept.end(), [empty](const Match& a, const Match& b) {
      // With a query, a name hit with 10 downloads comes before a description-only hit with 5000.
      // Pinned packages move ahead only when there is no query.
      if (!empty && a.name_hit != b.name_hit) return a.name_hit;
      if (empty && a.package->is_pinned != b.package->is_pinned) return a.package->is_pinned;
      return a.package->downloads > b.package->downloads;
    });
  }
  SearchResult out;
  out.total = kept.size();
  // An offset at or past the end leaves the page empty, and the test keeps the subtraction below
  // from wrapping. With 250 matches, offset 200 and limit 100, `end` is 200 + min(100, 50) = 250.
  if (req.offset < out.total) {
    uint64_t end = req.offset + std::min<uint64_t>(limit, out.total - req.offset);
    out.items.reserve(end - req.offset);
    for (uint64_t i = req.offset; i < end; ++i) out.items.push_back(package_summary(*kept[i].package));
  }
  return out;
}

std::string package_details(const PackageIndex& index, const std::vector<std::string>& names) {
  std::vector<std::pair<std::string_view, const Package*>> found;
  // The keys are views into `names`, which outlives both containers.
  std::unordered_map<std::string_view, size_t> seen;
  for (const std::string& name : names) {
    const Package* p = find_package(index, name);
    if (!p) continue;
    // A repeated name keeps its first place, so the object holds each key once: A, B, A is written
    // as A, B.
    auto [it, fresh] = seen.try_emplace(name, found.size());
    if (fresh) found.emplace_back(name, p);
    else found[it->second].second = p;
  }
  std::string out = "{";
  for (size_t i = 0; i < found.size(); ++i) {
    if (i) out += ',';
    put_string(out, found[i].first);
    out += ':';
    write_package_summary(package_summary(*found[i].second), out);
  }
  out += '}';
  return out;
}

}  // namespace tovik::thunderstore
