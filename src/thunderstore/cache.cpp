#include "thunderstore/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/json.hpp"
#include "core/util.hpp"

namespace tovik::thunderstore {
namespace {

AppError errno_error() { return AppError::io(std::error_code(errno, std::generic_category())); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  Status close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(errno_error());
    return {};
  }

 private:
  int fd_;
};

// The whole file straight into a padded buffer: the list is large and the reader needs the
// padding, so it is read once without a copy.
Result<PaddedBytes> read_padded(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_error());
  PaddedBytes out(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error());
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (done != out.size()) return fail(AppError::io("the file changed while it was read"));
  return out;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error());
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<PackageIndex> download(const fs::path& cache_dir, HttpClient& client) {
  const fs::path file = cache_file_path(cache_dir);
  fs::path part = file;
  part += ".part";
  HttpRequest req;
  req.url = package_list_url();
  req.accept_gzip = true;  // the list shrinks about tenfold; the file holds the decoded bytes
  req.https_only = true;   // a redirect never drops the list to plain http
  std::optional<AppError> error;
  std::optional<Fd> out;
  auto on_head = [&](const HttpResponse& head) {
    if (head.status >= 400 && head.status <= 599) {
      error = AppError::http(fill("HTTP status {} for url ({})", {std::to_string(head.status), head.url}));
      return false;
    }
    std::error_code ec;
    fs::create_directories(cache_dir, ec);
    if (ec) {
      error = AppError::io(ec);
      return false;
    }
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      error = errno_error();
      return false;
    }
    out.emplace(fd);
    return true;
  };
  auto on_data = [&](std::string_view chunk) {
    if (!out) return false;
    if (auto w = write_all(out->get(), chunk); !w) {
      error = w.error();
      return false;
    }
    return true;
  };
  auto sent = client.stream(req, on_head, on_data);
  if (error) return fail(*error);
  if (!sent) return fail(sent.error());
  if (!out) {  // a body-less answer: still an empty, unparsable list
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(errno_error());
    out.emplace(fd);
  }
  if (::fsync(out->get()) != 0) return fail(errno_error());
  if (auto c = out->close(); !c) return fail(c.error());
  {
    auto bytes = read_padded(part);
    if (!bytes) return fail(bytes.error());
    auto test = parse_index(*bytes);  // only proves the bytes are a list
    if (!test) return fail(test.error());
  }
  std::error_code ec;
  fs::rename(part, file, ec);
  if (ec) return fail(AppError::io(ec));
  return read_cached_index(file);
}

Result<PackageIndex> load_serialised(AppState& state, bool force) {
  std::lock_guard lk(state.index_load);
  return load_or_download_index(state.data_dir / "cache", *state.client, force);
}

void store(AppState& state, std::shared_ptr<const PackageIndex> index) {
  std::unique_lock lk(state.index_mutex);
  state.package_index = std::move(index);
}

}  // namespace

fs::path cache_file_path(const fs::path& cache_dir) { return cache_dir / fill("index-{}.json", {kCommunity}); }

std::string package_list_url() { return std::string(kSiteOrigin) + fill("/c/{}/api/v1/package/", {kCommunity}); }

bool is_fresh(std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point mtime, bool force) {
  if (force) return false;
  // Both times count in 100-nanosecond units, as the file's time is kept.
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
  auto age = std::chrono::floor<Ticks>(now) - std::chrono::floor<Ticks>(mtime);
  return age >= Ticks::zero() && age < kCacheLifetime;
}

Result<PackageIndex> read_cached_index(const fs::path& file) {
  auto bytes = read_padded(file);
  if (!bytes) return fail(bytes.error());
  auto index = parse_index(*bytes);
  if (!index) return fail(index.error());
  bytes = PaddedBytes();  // the list's buffer goes before the caller keeps the index
  std::error_code ec;
  auto mtime = fs::last_write_time(file, ec);
  if (ec) return fail(AppError::io(ec));
  index->fetched_at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::floor<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(std::chrono::file_clock::to_sys(mtime)));
  return index;
}

Result<PackageIndex> load_or_download_index(const fs::path& cache_dir, HttpClient& client, bool force) {
  const fs::path file = cache_file_path(cache_dir);
  std::error_code ec;
  auto mtime = fs::last_write_time(file, ec);
  if (!ec) {
    auto sys = std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(mtime));
    if (is_fresh(std::chrono::system_clock::now(), sys, force)) {
      if (auto cached = read_cached_index(file)) return cached;
    }
  }
  auto fresh = download(cache_dir, client);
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
  auto loaded = load_serialised(state, false);
  if (!loaded) return fail(loaded.error());
  auto handle = std::make_shared<const PackageIndex>(std::move(*loaded));
  store(state, handle);
  emit_progress_done(state);
  return handle;
}

Result<std::shared_ptr<const PackageIndex>> reload_index(AppState& state) {
  emit_progress(state, say(kRefreshingList), 0, 0);
  auto loaded = load_serialised(state, true);
  emit_progress_done(state);
  if (!loaded) return fail(loaded.error());
  auto handle = std::make_shared<const PackageIndex>(std::move(*loaded));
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
