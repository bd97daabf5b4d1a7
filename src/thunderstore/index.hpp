// The in-memory Thunderstore package index, read from the repository's package list.
//
// An index is built whole by `parse_index` and never changes afterwards; it is shared by a
// counted handle, so any number of threads read it without a lock. The list is read
// without a DOM (simdjson on demand), straight into the records, by the strict rules:
// unknown keys skipped, a repeated key, a missing required key, null, a number of the wrong
// kind and any text after the array fail the whole list as a `Json` error with its line
// and column.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"

namespace tovik::thunderstore {

// One version record of the list as read. Only the first version's description and icon
// are kept; later ones are checked by the rules and dropped, since nothing uses them.
struct RawVersion {
  std::string version_number;  // required
  std::string description;
  std::string icon;
  std::vector<std::string> dependencies;
  std::string download_url;  // required
  uint64_t downloads = 0;
  uint64_t file_size = 0;
};

// One package record of the list as read.
struct RawPackage {
  std::string name;       // required
  std::string full_name;  // required
  std::string owner;      // required
  std::string package_url;
  std::string date_updated;
  int64_t rating_score = 0;
  bool is_pinned = false;
  bool is_deprecated = false;
  bool has_nsfw_content = false;
  std::vector<std::string> categories;
  std::vector<RawVersion> versions;
};

struct PackageVersion {
  std::string version_number;
  std::vector<std::string> dependencies;
  std::string download_url;
  uint64_t file_size = 0;
};

struct Package {
  std::string name;
  std::string full_name;
  std::string owner;
  std::string package_url;
  std::string date_updated;
  std::vector<std::string> categories;  // as listed: order and repeats kept
  std::string description;              // the first version's
  std::string icon;                     // the first version's
  std::vector<PackageVersion> versions;  // never empty; the first is the latest
  int64_t rating_score = 0;
  uint64_t downloads = 0;  // summed over all versions
  bool is_pinned = false;
  bool is_deprecated = false;
  bool has_nsfw_content = false;
};

struct CategoryCount {
  std::string name;
  uint64_t count = 0;
};

// Root-locale lower-cased name, owner and description of one entry, made once per index so
// that a search does no case mapping.
struct LoweredTexts {
  std::string name;
  std::string owner;
  std::string description;
};

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct PackageIndex {
  std::vector<Package> entries;          // kept packages in list order
  std::vector<CategoryCount> categories;  // by count, highest first
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> by_name;  // last one wins
  std::vector<LoweredTexts> lowered;      // parallel to `entries`
  std::chrono::system_clock::time_point fetched_at;  // in whole 100-nanosecond units
};

// Bytes followed by at least `kPadding` readable zero bytes, as the on-demand reader needs:
// a heap buffer, or a read-only mapping of a file.
class PaddedBytes {
 public:
  static constexpr size_t kPadding = 64;
  PaddedBytes() = default;
  explicit PaddedBytes(size_t size);  // on the heap, contents left uninitialised
  static PaddedBytes copy_of(std::string_view bytes);
  // The first `size` bytes of an open file (opened for reading), mapped without a copy. The
  // file must not shrink while it is mapped: the pages would be gone.
  static Result<PaddedBytes> map_file(int fd, size_t size);
  // Writable only when on the heap.
  [[nodiscard]] char* data() { return data_.get(); }
  [[nodiscard]] std::string_view view() const { return {data_.get(), size_}; }
  [[nodiscard]] size_t size() const { return size_; }
  // Lets the system take back the mapped pages wholly before `at`; touched again, they are
  // read from the file once more. A heap buffer keeps its pages.
  void release_before(const char* at) const;

 private:
  struct Release {
    size_t mapped;  // 0: allocated with new[]
    void operator()(char* p) const;
  };
  std::unique_ptr<char, Release> data_;
  size_t size_ = 0;
};

[[nodiscard]] Result<PackageIndex> parse_index(std::string_view bytes);
[[nodiscard]] Result<PackageIndex> parse_index(const PaddedBytes& bytes);

// Exact, case-sensitive full name; of a repeated name the last one.
[[nodiscard]] const Package* find_package(const PackageIndex& index, std::string_view full_name);
// The first version whose number equals the text byte for byte.
[[nodiscard]] const PackageVersion* find_version(const Package& package, std::string_view version_number);

}  // namespace tovik::thunderstore
