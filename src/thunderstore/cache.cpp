#include "thunderstore/cache.hpp"

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>

#include "core/confined.hpp"
#include "core/json.hpp"
#include "core/util.hpp"

namespace tovik::thunderstore {
namespace {

AppError errno_error() { return AppError::io(std::error_code(errno, std::generic_category())); }

// The whole file, mapped: no copy of the list and no fresh pages to fill. The cache file is
// only ever replaced by a rename, never rewritten in place, so the mapping stays whole.
Result<PaddedBytes> map_whole(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_error());
  if (S_ISDIR(st.st_mode)) return fail(AppError::io(std::make_error_code(std::errc::is_a_directory)));
  return PaddedBytes::map_file(fd.get(), static_cast<size_t>(st.st_size));
}

// A modification time as the index keeps it, in whole 100-nanosecond units.
template <class Time>
std::chrono::system_clock::time_point index_time(Time mtime) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::floor<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(mtime));
}

Result<std::chrono::system_clock::time_point> file_time(const fs::path& file) {
  std::error_code ec;
  auto mtime = fs::last_write_time(file, ec);
  if (ec) return fail(AppError::io(ec));
  return index_time(std::chrono::file_clock::to_sys(mtime));
}

// Another copy of the program may download the list into the same folder at the same time,
// with locks of its own. Each download writes a new file under the temporary name, so the
// file another copy is still writing or reading is never cut (a mapped file would fault),
// and renames it only while the name is still its own (core/confined.hpp).

// The downloaded list goes to disk while its bytes are parsed from the page cache: the parse
// both proves the bytes are a list and makes the index. The file replaces the cache file only
// once it is synced and parsed.
Result<PackageIndex> keep_download(UniqueFd& out, const fs::path& cache_dir, const fs::path& part,
                                   const fs::path& file) {
  auto sync = [fd = out.get()]() -> Status {
    if (::fsync(fd) != 0) return fail(errno_error());
    return {};
  };
  std::future<Status> synced;
  try {
    synced = std::async(std::launch::async, sync);
  } catch (const std::system_error&) {
    synced = std::async(std::launch::deferred, sync);
  }
  std::optional<Result<PackageIndex>> parsed;
  struct stat st {};
  auto bytes = ::fstat(out.get(), &st) == 0 ? PaddedBytes::map_file(out.get(), static_cast<size_t>(st.st_size))
                                            : Result<PaddedBytes>(fail(errno_error()));
  if (bytes) {
    parsed = parse_index(*bytes);
    *bytes = PaddedBytes();
  }
  if (auto s = synced.get(); !s) return fail(s.error());
  if (!bytes) return fail(bytes.error());
  if (!*parsed) return fail(parsed->error());
  {
    below::FolderLock lock(cache_dir, fs::path());
    // When another copy has begun a download since, the name is its file: this list is
    // answered all the same and the cache file is left to that copy.
    auto moved = below::rename_if_same(cache_dir, part.filename(), file.filename(), out.get());
    if (!moved) return fail(moved.error());
  }
  // The file's own time, which the cache file has too when the rename was done.
  if (::fstat(out.get(), &st) != 0) return fail(errno_error());
  if (auto c = out.close(); !c) return fail(c.error());
  PackageIndex index = std::move(**parsed);
  index.fetched_at = index_time(std::chrono::sys_time<std::chrono::nanoseconds>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return index;
}

Result<PackageIndex> download(const fs::path& cache_dir, HttpClient& client, uint64_t max_bytes) {
  const fs::path file = cache_file_path(cache_dir);
  const fs::path part = list_download_temporary(cache_dir);
  HttpRequest req;
  req.url = package_list_url();
  req.accept_gzip = true;  // the list shrinks about tenfold; the file holds the decoded bytes
  req.https_only = true;   // a redirect never drops the list to plain http
  std::optional<AppError> error;
  std::optional<UniqueFd> out;
  uint64_t written = 0;
  // A link left at the ".part" name is replaced, never written through.
  auto open_part = [&]() -> Status {
    auto fd = below::create_temporary(cache_dir, part.filename());
    if (!fd) return fail(fd.error());
    out.emplace(std::move(*fd));
    return {};
  };
  auto on_head = [&](const HttpResponse& head) {
    if (head.status >= 400 && head.status <= 599) {
      error = AppError::http(say("HTTP status {} for url ({})", {std::to_string(head.status), head.url}));
      return false;
    }
    if (auto opened = open_part(); !opened) {
      error = opened.error();
      return false;
    }
    return true;
  };
  auto on_data = [&](std::string_view chunk) {
    if (!out) return false;
    // Counted as decoded: the answer's own length says nothing about what it unpacks to.
    if (chunk.size() > max_bytes - written) {
      error = AppError::http(fill("the package list is larger than {} bytes once decoded (url {})",
                                  {std::to_string(max_bytes), package_list_url()}));
      return false;
    }
    written += chunk.size();
    if (auto w = write_all(out->get(), chunk); !w) {
      error = w.error();
      return false;
    }
    return true;
  };
  auto kept = [&]() -> Result<PackageIndex> {
    auto sent = client.stream(req, on_head, on_data);
    if (error) return fail(*error);
    if (!sent) return fail(sent.error());
    if (!out) {  // a body-less answer: still an empty, unparsable list
      if (auto opened = open_part(); !opened) return fail(opened.error());
    }
    return keep_download(*out, cache_dir, part, file);
  }();
  // A failed download leaves no temporary file behind (a full disk stays full otherwise).
  if (!kept && out) (void)below::remove_temporary(cache_dir, part.filename(), out->get());
  return kept;
}

Result<PackageIndex> load_serialised(AppState& state, bool force) {
  std::lock_guard lk(state.index_load);
  return load_or_download_index(state.data_dir / "cache", *state.client, force);
}

// An index is a great many small blocks: once its last handle goes, the pages they leave
// free go back to the system rather than stay with the allocator beside the next index.
std::shared_ptr<const PackageIndex> share(PackageIndex&& index) {
  return std::shared_ptr<const PackageIndex>(new PackageIndex(std::move(index)), [](const PackageIndex* p) {
    delete p;
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
  });
}

void store(AppState& state, std::shared_ptr<const PackageIndex> index) {
  {
    std::unique_lock lk(state.index_mutex);
    state.package_index.swap(index);
  }
  // `index` holds the replaced handle now: an index it was the last one of is taken apart
  // here, with no reader kept waiting on the lock.
}

}  // namespace

fs::path cache_file_path(const fs::path& cache_dir) { return cache_dir / fill("index-{}.json", {kCommunity}); }

fs::path list_download_temporary(const fs::path& cache_dir) {
  fs::path part = cache_file_path(cache_dir);
  part += ".part";
  return part;
}

bool is_list_download_temporary(std::string_view name) { return name == list_download_temporary({}).native(); }

std::string package_list_url() { return std::string(kSiteOrigin) + fill("/c/{}/api/v1/package/", {kCommunity}); }

bool is_fresh(std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point mtime, bool force) {
  if (force) return false;
  // Both times count in 100-nanosecond units, as the file's time is kept.
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
  auto age = std::chrono::floor<Ticks>(now) - std::chrono::floor<Ticks>(mtime);
  return age >= Ticks::zero() && age < kCacheLifetime;
}

Result<PackageIndex> read_cached_index(const fs::path& file) {
  auto bytes = map_whole(file);
  if (!bytes) return fail(bytes.error());
  auto index = parse_index(*bytes);
  if (!index) return fail(index.error());
  bytes = PaddedBytes();  // the list's pages go before the caller keeps the index
  auto mtime = file_time(file);
  if (!mtime) return fail(mtime.error());
  index->fetched_at = *mtime;
  return index;
}

Result<PackageIndex> load_or_download_index(const fs::path& cache_dir, HttpClient& client, bool force,
                                            uint64_t max_bytes) {
  const fs::path file = cache_file_path(cache_dir);
  std::error_code ec;
  auto mtime = fs::last_write_time(file, ec);
  if (!ec) {
    auto sys = std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(mtime));
    if (is_fresh(std::chrono::system_clock::now(), sys, force)) {
      if (auto cached = read_cached_index(file)) return cached;
    }
  }
  auto fresh = download(cache_dir, client, max_bytes);
  if (fresh) return fresh;
  if (fs::exists(file, ec)) return read_cached_index(file);
  return fail(fresh.error());
}

Result<std::shared_ptr<const PackageIndex>> ensure_index(AppState& state) {
  {
    std::shared_lock lk(state.index_mutex);
    if (state.package_index) return state.package_index;
  }
  emit_progress(state, say(kDownloadingList), 0, 0);
  // Ended however the load ends: nothing else would take the announced download off the page.
  const ProgressEnd ends(state);
  auto loaded = load_serialised(state, false);
  if (!loaded) return fail(loaded.error());
  auto handle = share(std::move(*loaded));
  store(state, handle);
  return handle;
}

Result<std::shared_ptr<const PackageIndex>> reload_index(AppState& state) {
  emit_progress(state, say(kRefreshingList), 0, 0);
  auto loaded = load_serialised(state, true);
  emit_progress_done(state);
  if (!loaded) return fail(loaded.error());
  auto handle = share(std::move(*loaded));
  store(state, handle);
  return handle;
}

IndexInfo index_info(const PackageIndex& index) {
  IndexInfo info;
  info.count = index.entries.size();
  info.fetched_at = rfc3339(index.fetched_at);
  size_t n = std::min<size_t>(30, index.categories.size());
  info.categories.assign(index.categories.begin(), index.categories.begin() + static_cast<ptrdiff_t>(n));
  return info;
}

std::string write_index_info(const IndexInfo& info) {
  json::Value v = json::Value::object();
  v["count"] = info.count;
  v["fetchedAt"] = info.fetched_at;
  json::Value cats = json::Value::array();
  for (const auto& c : info.categories) {
    json::Value item = json::Value::object();
    item["name"] = c.name;
    item["count"] = c.count;
    cats.push_back(std::move(item));
  }
  v["categories"] = std::move(cats);
  return json::compact(v);
}

}  // namespace tovik::thunderstore
