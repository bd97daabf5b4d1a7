#include "install/config_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/confined.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "install/mod_files.hpp"
#include "install/zip_reader.hpp"

namespace tovik {

namespace fs = std::filesystem;

namespace {

// The end record of a zip archive without entries: libzip writes nothing at all for one.
constexpr std::string_view kEmptyArchive{"PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22};
// 1980-01-01 00:00:00 in DOS form.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint32_t kFileAttributes = 0100644u << 16;

AppError errno_error(int e) { return AppError::io(std::error_code(e, std::generic_category())); }

AppError archive_error(zip_t* za) { return zip_error_from_code(zip_error_code_zip(zip_get_error(za))); }

struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId&) const = default;
};

Status collect_below(const fs::path& folder, std::vector<FolderId>& chain, std::vector<fs::path>& files) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(AppError::io(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(AppError::io(ec));
    const fs::path& path = it->path();
    struct stat st {};
    // Links are followed: what the path is counts, as the file system reports it.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      files.push_back(path);
      continue;
    }
    const FolderId id{st.st_dev, st.st_ino};
    if (std::find(chain.begin(), chain.end(), id) != chain.end()) {
      return fail(AppError::io("folder loop at " + path_text(path)));
    }
    chain.push_back(id);
    if (auto ok = collect_below(path, chain, files); !ok) return ok;
    chain.pop_back();
  }
  if (ec) return fail(AppError::io(ec));
  return {};
}

// The path below the config folder as its components joined by NUL: since NUL is the
// smallest byte and no name holds one, plain byte order of these keys is the order of
// the components compared one by one ("a/b.cfg" before "a-b.cfg").
std::string sort_key(const fs::path& file, size_t base_length) {
  std::string key = file.native().substr(base_length);
  std::replace(key.begin(), key.end(), '/', '\0');
  return key;
}

// Entry name: components joined by "/", each as UTF-8 with invalid parts replaced.
std::string entry_name(std::string_view key) {
  std::string out;
  size_t i = 0;
  while (true) {
    size_t j = key.find('\0', i);
    out += utf8_lossy(key.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    out += '/';
    i = j + 1;
  }
  return out;
}

Result<std::string> write_archive(const std::vector<std::pair<std::string, std::string>>& entries) {
  if (entries.empty()) return std::string(kEmptyArchive);
  auto opened = open_zip_buffer({}, ZIP_TRUNCATE);
  if (!opened) return fail(opened.error());
  zip_t* za = opened->archive;
  zip_source_t* buffer = opened->source;
  zip_source_keep(buffer);  // the archive's bytes are read from it after closing

  for (const auto& [name, data] : entries) {
    zip_source_t* source = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_int64_t index = source ? zip_file_add(za, name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      AppError e = archive_error(za);
      if (source) zip_source_free(source);
      zip_discard(za);
      zip_source_free(buffer);
      return fail(e);
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // Deflate always, even when it makes an entry larger, so the bytes never depend on a
    // choice the writer makes from the data.
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(za, i, kDosTime, kDosDate, 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kFileAttributes) != 0) {
      AppError e = archive_error(za);
      zip_discard(za);
      zip_source_free(buffer);
      return fail(e);
    }
  }
  if (zip_close(za) != 0) {
    AppError e = archive_error(za);
    zip_discard(za);
    zip_source_free(buffer);
    return fail(e);
  }

  std::string out;
  bool ok = zip_source_open(buffer) == 0;
  if (ok) {
    ok = zip_source_seek(buffer, 0, SEEK_END) == 0;
    zip_int64_t size = ok ? zip_source_tell(buffer) : -1;
    ok = size >= 0 && zip_source_seek(buffer, 0, SEEK_SET) == 0;
    if (ok) {
      out.resize(static_cast<size_t>(size));
      ok = zip_source_read(buffer, out.data(), static_cast<zip_uint64_t>(size)) == size;
    }
    zip_source_close(buffer);
  }
  AppError e = zip_error_from_code(zip_error_code_zip(zip_source_error(buffer)));
  zip_source_free(buffer);
  if (!ok) return fail(e);
  return out;
}

constexpr std::string_view kUnpackTmpPrefix = ".tovik-";
constexpr size_t kUnpackTmpDigits = 16;
constexpr std::string_view kUnpackTmpSuffix = ".part";

// A temporary file in the target's folder (open, reached through no link), renamed over
// the target once the whole entry is in, or removed.
class PendingFile {
 public:
  ~PendingFile() { discard(); }

  Status create(UniqueFd dir, std::string name) {
    auto id = uuid_v4_hex();
    if (!id) return fail(id.error());
    std::string tmp = std::string(kUnpackTmpPrefix) + id->substr(0, kUnpackTmpDigits) + std::string(kUnpackTmpSuffix);
    int fd;
    do {
      fd = ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(errno_error(errno));
    dir_ = std::move(dir);
    file_ = UniqueFd(fd);
    tmp_ = std::move(tmp);
    name_ = std::move(name);
    return {};
  }

  [[nodiscard]] int fd() const { return file_.get(); }

  Status commit() {
    if (auto ok = file_.close(); !ok) return ok;
    if (::renameat(dir_.get(), tmp_.c_str(), dir_.get(), name_.c_str()) != 0) return fail(errno_error(errno));
    tmp_.clear();
    return {};
  }

 private:
  void discard() {
    (void)file_.close();
    // One that stays goes at the next start.
    if (!tmp_.empty() && ::unlinkat(dir_.get(), tmp_.c_str(), 0) != 0 && errno != ENOENT) note_left_behind();
    tmp_.clear();
  }
  UniqueFd dir_;
  UniqueFd file_;
  std::string tmp_;
  std::string name_;
};

}  // namespace

fs::path config_dir(const fs::path& profile) { return profile / "BepInEx" / "config"; }

bool is_unpack_temporary(std::string_view name) {
  if (!name.starts_with(kUnpackTmpPrefix) || !name.ends_with(kUnpackTmpSuffix)) return false;
  name.remove_prefix(kUnpackTmpPrefix.size());
  name.remove_suffix(kUnpackTmpSuffix.size());
  return is_lower_hex(name, kUnpackTmpDigits);
}

Status collect_files(const fs::path& folder, std::vector<fs::path>& files) {
  std::vector<FolderId> chain;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) chain.push_back({st.st_dev, st.st_ino});
  return collect_below(folder, chain, files);
}

Result<std::string> config_snapshot_zip(const fs::path& profile) {
  const fs::path config = config_dir(profile);
  struct stat st {};
  if (::stat(config.c_str(), &st) != 0) return std::string(kEmptyArchive);

  std::vector<fs::path> files;
  if (auto ok = collect_files(config, files); !ok) return fail(ok.error());

  const size_t base_length = config.native().size() + 1;
  std::vector<std::pair<std::string, fs::path>> keyed;
  keyed.reserve(files.size());
  for (auto& f : files) {
    // An unpacking's temporary, whole or cut short by a kill, is no setting of the user's.
    if (is_unpack_temporary(f.filename().native())) continue;
    keyed.emplace_back(sort_key(f, base_length), std::move(f));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(keyed.size());
  for (const auto& [key, path] : keyed) {
    auto bytes = read_file(path);
    if (!bytes) return fail(bytes.error());
    entries.emplace_back(entry_name(key), std::move(*bytes));
  }
  return write_archive(entries);
}

BlockingTask<Result<std::string>> spawn_config_snapshot(fs::path profile) {
  return spawn_blocking([profile = std::move(profile)] { return config_snapshot_zip(profile); });
}

Result<uint64_t> unpack_config_zip(const fs::path& profile, std::string_view bytes,
                                   const std::vector<std::string>& prefixes, bool overwrite, UnpackLimits limits) {
  const fs::path config = fs::path("BepInEx") / "config";
  auto zip = ZipArchive::open_bytes(bytes);
  if (!zip) return fail(zip.error());
  UnpackBudget budget(limits);
  if (auto ok = budget.check(*zip); !ok) return fail(ok.error());

  uint64_t written = 0;
  auto done = zip->each_file([&](std::string name, ZipEntry& entry) -> Status {
    if (!prefixes.empty()) {
      auto prefix =
          std::find_if(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return name.starts_with(p); });
      if (prefix == prefixes.end()) return {};
      name.erase(0, prefix->size());
    }
    auto relative = safe_relative_path(name);
    if (!relative) return {};
    const fs::path target = config / *relative;
    if (!overwrite && below::exists(profile, target)) return {};

    auto dir = below::open_dir(profile, target.parent_path(), true);
    if (!dir) return fail(dir.error());
    PendingFile out;
    if (auto ok = out.create(std::move(**dir), target.filename().native()); !ok) return ok;
    // An entry's link bits and attributes are ignored: every entry becomes a plain file.
    if (auto ok = entry.copy_to(out.fd(), budget); !ok) return ok;
    if (auto ok = out.commit(); !ok) return ok;
    ++written;
    return {};
  });
  if (!done) return fail(done.error());
  return written;
}

}  // namespace tovik
