// The package list of the community on disk and in memory: the one-hour cache file, the
// download beside it, and the application state's index slot.
//
// Locks: `state.index_mutex` is held only to copy or swap the handle; `state.index_load`
// serialises the download-and-cache step so two loads never write the ".part" file together.
// Neither is held while a caller's work goes on, and neither takes `profile_lock`.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/app_state.hpp"
#include "thunderstore/index.hpp"

namespace tovik::thunderstore {

inline constexpr std::string_view kCommunity = "valheim";
inline constexpr std::string_view kSiteOrigin = "https://thunderstore.io";
inline constexpr std::chrono::seconds kCacheLifetime{3600};
// A downloaded list is refused past this many decoded bytes (five times today's list), so a
// small compressed answer cannot fill the disk.
inline constexpr uint64_t kMaxPackageListBytes = uint64_t{1} << 30;

inline constexpr Text kDownloadingList{"Pobieram listę modów z Thunderstore…",
                                       "Downloading the mod list from Thunderstore…"};
inline constexpr Text kRefreshingList{"Odświeżam listę modów…", "Refreshing the mod list…"};

[[nodiscard]] std::filesystem::path cache_file_path(const std::filesystem::path& cache_dir);
// The name the list is downloaded under, in the same folder, until it is whole and read.
[[nodiscard]] std::filesystem::path list_download_temporary(const std::filesystem::path& cache_dir);
// Whether a name in the cache folder is that temporary name.
[[nodiscard]] bool is_list_download_temporary(std::string_view name);
[[nodiscard]] std::string package_list_url();

// A cache file written at `mtime` is fresh at `now` when it is less than an hour old and not
// from the future, unless the load is forced.
[[nodiscard]] bool is_fresh(std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point mtime,
                            bool force);

// Reads and parses a cache file; the index's `fetched_at` is the file's modification time.
[[nodiscard]] Result<PackageIndex> read_cached_index(const std::filesystem::path& file);

// The fresh cache file, else a download (kept only once it parses and within `max_bytes`),
// else the older cache file of any age.
[[nodiscard]] Result<PackageIndex> load_or_download_index(const std::filesystem::path& cache_dir, HttpClient& client,
                                                          bool force, uint64_t max_bytes = kMaxPackageListBytes);

// The index in memory, loading it first when there is none ("progress", then
// "progress-done" whether the load worked or not).
[[nodiscard]] Result<std::shared_ptr<const PackageIndex>> ensure_index(AppState& state);

// A forced reload for `load_index`: always "progress" and "progress-done"; on success the
// slot gets the new index.
[[nodiscard]] Result<std::shared_ptr<const PackageIndex>> reload_index(AppState& state);

struct IndexInfo {
  uint64_t count = 0;
  std::string fetched_at;  // RFC 3339
  std::vector<CategoryCount> categories;  // at most 30, most packages first
};

[[nodiscard]] IndexInfo index_info(const PackageIndex& index);
[[nodiscard]] std::string write_index_info(const IndexInfo& info);

}  // namespace tovik::thunderstore
