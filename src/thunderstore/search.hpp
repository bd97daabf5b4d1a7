// Search and details over a `PackageIndex`: filter, sort and page without copying packages;
// only the answered page becomes summaries.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "thunderstore/index.hpp"

namespace tovik::thunderstore {

inline constexpr uint64_t kMaxPageSize = 100;

// The page's view of one package.
struct PackageSummary {
  std::string full_name;
  std::string name;
  std::string owner;
  std::string description;
  std::string icon;
  std::string latest_version;
  uint64_t downloads = 0;
  int64_t rating = 0;
  std::string date_updated;
  std::vector<std::string> categories;
  bool deprecated = false;
  std::string package_url;
  uint64_t dependency_count = 0;
  uint64_t file_size = 0;
};

struct SearchResult {
  uint64_t total = 0;
  std::vector<PackageSummary> items;
};

[[nodiscard]] PackageSummary package_summary(const Package& package);
// Appends the summary as a compact JSON object, keys in declaration order.
void write_package_summary(const PackageSummary& summary, std::string& out);
[[nodiscard]] std::string write_search_result(const SearchResult& result);

// Trimmed of Unicode white space and lower-cased in the root locale.
[[nodiscard]] std::string prepare_query(std::string_view query);
// An empty query matches everything; else the lower-cased name, owner or description holds it.
[[nodiscard]] bool matches_query(std::string_view prepared, const LoweredTexts& texts);

struct SearchRequest {
  std::string_view query;
  std::optional<std::string> category;
  std::string_view sort;  // "name", "rating", "updated"; anything else: relevance
  uint64_t offset = 0;
  uint64_t limit = 0;  // at most 100 is used
};

[[nodiscard]] SearchResult search_packages(const PackageIndex& index, const SearchRequest& request);

// A JSON object from each known full name to its summary; unknown names are left out.
[[nodiscard]] std::string package_details(const PackageIndex& index, const std::vector<std::string>& names);

}  // namespace tovik::thunderstore
