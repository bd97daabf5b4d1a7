#include "core/confined.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/util.hpp"

namespace tovik {

namespace {

AppError errno_error(int e) { return AppError::io(std::error_code(e, std::generic_category())); }

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Status UniqueFd::close() {
  const int fd = std::exchange(fd_, -1);
  // After EINTR the descriptor is gone on Linux; the data went to the file all the same.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(errno_error(errno));
  return {};
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// The items of the folder open as `fd`, read from where its offset stands (its start for a new
// descriptor). The listing tells each kind on most file systems; others are asked, and an
// item gone meanwhile is left out.
Result<std::vector<DirItem>> read_items(int fd) {
  std::vector<DirItem> items;
  Status asked;
  Status listed = each_item(fd, [&](std::string_view name, unsigned char type) {
    if (!asked) return;
    bool folder = type == DT_DIR;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) asked = fail(errno_error(errno));
        return;
      }
      folder = S_ISDIR(st.st_mode);
    }
    items.push_back({std::string(name), folder});
  });
  if (!listed) return fail(listed.error());
  if (!asked) return fail(asked.error());
  return items;
}

}  // namespace

Result<std::vector<DirItem>> list_items(int dir) {
  const UniqueFd own(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (own.get() < 0) return fail(errno_error(errno));
  return read_items(own.get());
}

bool lock_new_item(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  struct stat st {};
  return ::fstat(fd, &st) != 0 || st.st_nlink > 0;
}

Status each_item(int dir, const std::function<void(std::string_view, unsigned char)>& fn) {
  // One read of the listing gives the names and types of many items at once, with no look at
  // any item: a folder walk costs a few calls a folder, not one an item. Read into a buffer of
  // its own rather than through a DIR: a worker thread's allocator gives the large buffer of a
  // DIR back to the system after nearly every listing, and each time every processor the
  // program runs on stops to flush its address translations.
  alignas(struct dirent64) char buffer[16384];
  for (;;) {
    const ssize_t n = ::getdents64(dir, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error(errno));
    if (n == 0) return {};
    for (ssize_t at = 0; at < n;) {
      const auto* ent = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += ent->d_reclen;
      const std::string_view name = ent->d_name;
      if (name != "." && name != "..") fn(name, ent->d_type);
    }
  }
}

namespace {
std::atomic<uint64_t> g_left_behind{0};
}  // namespace

void note_left_behind() { g_left_behind.fetch_add(1, std::memory_order_relaxed); }

uint64_t left_behind_count() { return g_left_behind.load(std::memory_order_relaxed); }

namespace below {

AppError link_refused(const fs::path& p) {
  return AppError::io(fill("{} is a symbolic link; nothing is written, renamed or removed through it", {path_text(p)}));
}

AppError link_not_read(const fs::path& p) {
  return AppError::io(fill("{} is a symbolic link; it is not read", {path_text(p)}));
}

namespace {

Result<std::vector<std::string>> components(const fs::path& rel) {
  if (rel.has_root_path()) return fail(AppError::io("not a relative path: " + path_text(rel)));
  std::vector<std::string> out;
  for (const fs::path& part : rel) {
    const std::string& name = part.native();
    if (name.empty()) continue;  // a trailing separator
    if (name == "." || name == "..") return fail(AppError::io("not a plain relative path: " + path_text(rel)));
    out.push_back(name);
  }
  return out;
}

int open_dir_at(int at, const char* name) {
  int fd;
  do {
    fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool is_link_at(int at, const char* name) {
  struct stat st {};
  return ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The error of a failed open_dir_at: a link (ELOOP, or ENOTDIR with O_DIRECTORY) is named.
AppError dir_open_error(int err, int at, const char* name, const fs::path& path) {
  if (err == ELOOP || (err == ENOTDIR && is_link_at(at, name))) return link_refused(path);
  return errno_error(err);
}

// The root as given: it may itself be a link that the user made.
Result<std::optional<UniqueFd>> open_root(const fs::path& root, bool create) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return fail(AppError::io(ec));
    fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<UniqueFd>();
    return fail(errno_error(errno));
  }
  return std::optional<UniqueFd>(UniqueFd(fd));
}

// Walks from the root down the folders `parts[0, count)`, never through a link.
Result<std::optional<UniqueFd>> walk(const fs::path& root, const std::vector<std::string>& parts, size_t count,
                                     bool create) {
  auto opened = open_root(root, create);
  if (!opened || !*opened) return opened;
  UniqueFd dir = std::move(**opened);
  fs::path at = root;
  for (size_t i = 0; i < count; ++i) {
    const char* name = parts[i].c_str();
    at /= parts[i];
    int fd = open_dir_at(dir.get(), name);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), name, 0777) != 0 && errno != EEXIST) return fail(errno_error(errno));
      fd = open_dir_at(dir.get(), name);
    }
    if (fd < 0) {
      if (errno == ENOENT) return std::optional<UniqueFd>();
      return fail(dir_open_error(errno, dir.get(), name, at));
    }
    dir = UniqueFd(fd);
  }
  return std::optional<UniqueFd>(std::move(dir));
}

struct Parent {
  UniqueFd dir;
  std::string name;  // the last component
};

// The open folder that holds `rel`, and its last name; nothing when a folder is missing.
Result<std::optional<Parent>> open_parent(const fs::path& root, const fs::path& rel, bool create) {
  auto parts = components(rel);
  if (!parts) return fail(parts.error());
  if (parts->empty()) return fail(AppError::io("no name below " + path_text(root)));
  auto dir = walk(root, *parts, parts->size() - 1, create);
  if (!dir) return fail(dir.error());
  if (!*dir) return std::optional<Parent>();
  return std::optional<Parent>(Parent{std::move(**dir), parts->back()});
}

// Removes the folder `name` in `parent` with everything in it, links as links.
Status remove_tree(int parent, const char* name, const fs::path& path) {
  UniqueFd dir(open_dir_at(parent, name));
  if (dir.get() < 0) return fail(dir_open_error(errno, parent, name, path));
  auto items = read_items(dir.get());
  if (!items) return fail(items.error());
  for (const DirItem& item : *items) {
    if (item.folder) {
      if (auto ok = remove_tree(dir.get(), item.name.c_str(), path / item.name); !ok) return ok;
    } else if (::unlinkat(dir.get(), item.name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(errno_error(errno));
    }
  }
  // Closed first: a folder removed while it is open is kept on the file system's list of
  // orphans until its last close, which costs ext4 two more journal updates a folder.
  (void)dir.close();
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(errno_error(errno));
  return {};
}

}  // namespace

Result<std::optional<UniqueFd>> open_dir(const fs::path& root, const fs::path& rel, bool create) {
  auto parts = components(rel);
  if (!parts) return fail(parts.error());
  return walk(root, *parts, parts->size(), create);
}

Result<std::optional<UniqueFd>> create_file(const fs::path& root, const fs::path& rel, Existing existing) {
  auto parent = open_parent(root, rel, true);
  if (!parent) return fail(parent.error());
  if (!*parent) return fail(errno_error(ENOENT));
  const int dir = (*parent)->dir.get();
  const char* name = (*parent)->name.c_str();

  struct stat st {};
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (existing == Existing::Keep) return std::optional<UniqueFd>();
      if (S_ISDIR(st.st_mode)) return fail(errno_error(EISDIR));
      // A link, a pipe or a device gives way to a plain file; with Fresh, a file too.
      if ((existing == Existing::Fresh || !S_ISREG(st.st_mode)) && ::unlinkat(dir, name, 0) != 0 && errno != ENOENT)
        return fail(errno_error(errno));
    }
    // Read access too, so a caller can map what it has just written.
    const int mode = existing == Existing::Fresh ? O_EXCL : O_TRUNC;
    fd = ::openat(dir, name, O_RDWR | O_CREAT | mode | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd >= 0 || errno == EINTR) continue;
    // Another writer made the name again between the unlink and the open.
    if (existing == Existing::Fresh && errno == EEXIST && attempt < 16) continue;
    return fail(errno == ELOOP ? link_refused(root / rel) : errno_error(errno));
  }
  UniqueFd file(fd);
  if (::fstat(fd, &st) != 0) return fail(errno_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(AppError::io("not a plain file: " + path_text(root / rel)));
  return std::optional<UniqueFd>(std::move(file));
}

Result<std::optional<UniqueFd>> open_read(const fs::path& root, const fs::path& rel) {
  auto parent = open_parent(root, rel, false);
  if (!parent) return fail(parent.error());
  if (!*parent) return std::optional<UniqueFd>();
  int fd;
  do {
    // Not blocking, so a pipe is refused below rather than waited on.
    fd = ::openat((*parent)->dir.get(), (*parent)->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<UniqueFd>();
    return fail(errno == ELOOP ? link_not_read(root / rel) : errno_error(errno));
  }
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(AppError::io("not a plain file: " + path_text(root / rel)));
  return std::optional<UniqueFd>(std::move(file));
}

bool exists(const fs::path& root, const fs::path& rel) {
  auto parent = open_parent(root, rel, false);
  if (!parent || !*parent) return false;
  struct stat st {};
  return ::fstatat((*parent)->dir.get(), (*parent)->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<std::optional<std::string>> identity_at(int dir, const char* name) {
  // A path would be walked through whatever links stand on its way.
  if (*name == '\0' || std::strchr(name, '/')) return fail(errno_error(EINVAL));
  struct statx st {};
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(errno_error(errno));
  }
  // "<inode>@<seconds>.<nanoseconds>", the nanoseconds without leading zeros.
  std::string id;
  id.reserve(48);
  id += std::to_string(st.stx_ino);
  if (st.stx_mask & STATX_BTIME) {
    id += '@';
    id += std::to_string(st.stx_btime.tv_sec);
    id += '.';
    id += std::to_string(st.stx_btime.tv_nsec);
  }
  return std::optional<std::string>(std::move(id));
}

Result<Kind> kind_of(const fs::path& root, const fs::path& rel) { return Folders(root).kind_of(rel.native()); }

Result<std::optional<std::string>> identity_of(const fs::path& root, const fs::path& rel) {
  return Folders(root).identity_of(rel.native());
}

Status remove(const fs::path& root, const fs::path& rel) { return Folders(root).remove(rel.native()); }

Status remove_unheld(const fs::path& root, const fs::path& rel, const std::function<bool(int)>& keep) {
  auto parent = open_parent(root, rel, false);
  if (!parent) return fail(parent.error());
  if (!*parent) return {};
  // Not through a link; and a pipe under the name never holds the open up.
  const UniqueFd item(
      ::openat((*parent)->dir.get(), (*parent)->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (item.get() < 0) return errno == ENOENT || errno == ELOOP ? Status{} : fail(errno_error(errno));
  if (::flock(item.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return {};
  if (keep && keep(item.get())) return {};
  return remove(root, rel);
}

Status rename(const fs::path& root, const fs::path& from, const fs::path& to) {
  auto source = open_parent(root, from, false);
  if (!source) return fail(source.error());
  auto target = open_parent(root, to, false);
  if (!target) return fail(target.error());
  if (!*source || !*target) return fail(errno_error(ENOENT));
  if (::renameat((*source)->dir.get(), (*source)->name.c_str(), (*target)->dir.get(), (*target)->name.c_str()) != 0)
    return fail(errno_error(errno));
  return {};
}

Status rename_new(const fs::path& root, const fs::path& from, const fs::path& to) {
  return Folders(root).rename_new(from.native(), to.native());
}

namespace {

// Whether `rel` is in plain form already: names joined by single "/".
bool is_plain(std::string_view rel) {
  if (rel.empty()) return true;
  for (size_t start = 0;;) {
    const size_t end = rel.find('/', start);
    const std::string_view part = rel.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// `rel` in plain form: itself, or its names joined into `spare`; a root, "." or ".." refused.
// Either way it ends where a string does.
Result<std::string_view> plain_form(const std::string& rel, std::string& spare) {
  if (is_plain(rel)) return std::string_view(rel);
  auto parts = components(rel);
  if (!parts) return fail(parts.error());
  spare.clear();
  for (const std::string& part : *parts) {
    if (!spare.empty()) spare += '/';
    spare += part;
  }
  return std::string_view(spare);
}

// Past this many open folders a change starts again from the root: a package's folders are
// few, but a file's deep folders must not use up the process's descriptors.
constexpr size_t kMostOpenFolders = 64;

}  // namespace

void Folders::trim() {
  if (open_.size() > kMostOpenFolders) open_.clear();
}

Result<std::optional<int>> Folders::open_key(std::string_view key, bool create) {
  if (auto it = open_.find(key); it != open_.end()) return std::optional<int>(it->second.get());
  if (key.empty()) {
    auto opened = open_root(root_, create);
    if (!opened) return fail(opened.error());
    if (!*opened) return std::optional<int>();
    return std::optional<int>(open_.emplace(std::string(), std::move(**opened)).first->second.get());
  }
  const size_t slash = key.rfind('/');
  auto parent = open_key(slash == std::string_view::npos ? std::string_view() : key.substr(0, slash), create);
  if (!parent || !*parent) return parent;
  const int at = **parent;
  const std::string name(key.substr(slash + 1));
  // A folder asked to be made is mostly new: made first, then opened.
  if (create && ::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return fail(errno_error(errno));
  const int fd = open_dir_at(at, name.c_str());
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<int>();
    return fail(dir_open_error(errno, at, name.c_str(), root_ / key));
  }
  return std::optional<int>(open_.emplace(std::string(key), UniqueFd(fd)).first->second.get());
}

Result<std::optional<int>> Folders::open(const std::string& rel, bool create) {
  trim();
  std::string spare;
  auto key = plain_form(rel, spare);
  if (!key) return fail(key.error());
  return open_key(*key, create);
}

Result<std::optional<Folders::Parent>> Folders::parent(const std::string& rel, std::string& spare) {
  auto key = plain_form(rel, spare);
  if (!key) return fail(key.error());
  if (key->empty()) return fail(AppError::io("no name below " + path_text(root_)));
  const size_t slash = key->rfind('/');
  auto dir = open_key(slash == std::string_view::npos ? std::string_view() : key->substr(0, slash), false);
  if (!dir) return fail(dir.error());
  if (!*dir) return std::optional<Parent>();
  // The key ends where its string does: its last name is a C string.
  return std::optional<Parent>(Parent{**dir, key->data() + (slash == std::string_view::npos ? 0 : slash + 1)});
}

Result<Kind> Folders::kind_of(const std::string& rel) {
  trim();
  std::string spare;
  auto at = parent(rel, spare);
  if (!at) return fail(at.error());
  if (!*at) return Kind::Missing;
  struct stat st {};
  if (::fstatat((*at)->dir, (*at)->name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Kind::Missing;
    return fail(errno_error(errno));
  }
  if (S_ISDIR(st.st_mode)) return Kind::Folder;
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  return Kind::File;
}

Result<std::optional<std::string>> Folders::identity_of(const std::string& rel) {
  trim();
  std::string spare;
  auto at = parent(rel, spare);
  if (!at) return fail(at.error());
  if (!*at) return std::optional<std::string>();
  return identity_at((*at)->dir, (*at)->name);
}

Status Folders::rename_new(const std::string& from, const std::string& to) {
  trim();
  std::string from_spare, to_spare;
  auto source = parent(from, from_spare);
  if (!source) return fail(source.error());
  auto target = parent(to, to_spare);
  if (!target) return fail(target.error());
  if (!*source || !*target) return fail(errno_error(ENOENT));
  const int from_dir = (*source)->dir, to_dir = (*target)->dir;
  const char* from_name = (*source)->name;
  const char* to_name = (*target)->name;
  if (::renameat2(from_dir, from_name, to_dir, to_name, RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return fail(errno_error(errno));
    // A file system without the flag: the check and the rename are two steps there.
    struct stat st {};
    if (::fstatat(to_dir, to_name, &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(errno_error(EEXIST));
    if (::renameat(from_dir, from_name, to_dir, to_name) != 0) return fail(errno_error(errno));
  }
  forget(from);
  forget(to);
  return {};
}

Status Folders::remove(const std::string& rel) {
  trim();
  std::string spare;
  auto at = parent(rel, spare);
  if (!at) return fail(at.error());
  if (!*at) return {};
  const int dir = (*at)->dir;
  const char* name = (*at)->name;
  // Anything but a folder goes by the first call (a link itself), an empty folder by the second.
  if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR) return fail(errno_error(errno));
  forget(rel);
  if (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  if (errno != ENOTEMPTY && errno != EEXIST) return fail(errno_error(errno));
  return remove_tree(dir, name, root_ / rel);
}

Result<bool> Folders::remove_empty(const std::string& rel) {
  trim();
  std::string spare;
  auto at = parent(rel, spare);
  if (!at) return fail(at.error());
  if (!*at) return false;
  forget(rel);
  if (::unlinkat((*at)->dir, (*at)->name, AT_REMOVEDIR) == 0) return true;
  if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT) return false;
  return fail(errno_error(errno));
}

void Folders::forget(const std::string& rel) {
  std::string spare;
  auto key = plain_form(rel, spare);
  if (!key || key->empty()) {
    open_.clear();
    return;
  }
  std::erase_if(open_, [&](const auto& item) {
    const std::string& open = item.first;
    return open.starts_with(*key) && (open.size() == key->size() || open[key->size()] == '/');
  });
}

Result<bool> rename_if_same(const fs::path& root, const fs::path& from, const fs::path& to, int file) {
  struct stat own {};
  if (::fstat(file, &own) != 0) return fail(errno_error(errno));
  auto source = open_parent(root, from, false);
  if (!source) return fail(source.error());
  auto target = open_parent(root, to, false);
  if (!target) return fail(target.error());
  if (!*target) return fail(errno_error(ENOENT));
  if (!*source) return false;
  struct stat named {};
  if (::fstatat((*source)->dir.get(), (*source)->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return fail(errno_error(errno));
  }
  if (named.st_dev != own.st_dev || named.st_ino != own.st_ino) return false;
  if (::renameat((*source)->dir.get(), (*source)->name.c_str(), (*target)->dir.get(), (*target)->name.c_str()) != 0)
    return fail(errno_error(errno));
  return true;
}

FolderLock::FolderLock(const fs::path& root, const fs::path& rel) {
  auto opened = open_dir(root, rel, true);
  if (!opened || !*opened) return;
  int rc;
  do {
    rc = ::flock((*opened)->get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  // A file system without locks: the checks before a rename or a removal still hold nearly always.
  if (rc == 0) dir_ = std::move(**opened);
}

Result<UniqueFd> create_temporary(const fs::path& root, const fs::path& tmp) {
  FolderLock lock(root, tmp.parent_path());
  auto file = create_file(root, tmp, Existing::Fresh);
  if (!file) return fail(file.error());
  return std::move(**file);
}

namespace {

// Copies the whole content of `from` to `to` from their starts.
Status copy_content(int from, int to) {
  std::vector<char> buffer(1 << 16);
  off_t at = 0;
  while (true) {
    const ssize_t n = ::pread(from, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error(errno));
    if (n == 0) return {};
    if (auto ok = write_all(to, std::string_view(buffer.data(), static_cast<size_t>(n))); !ok) return ok;
    at += n;
  }
}

// Removes `tmp` only while it still names the open `file`. The caller holds the folder's lock.
Status remove_if_own(const fs::path& root, const fs::path& tmp, int file) {
  struct stat own {};
  if (::fstat(file, &own) != 0) return fail(errno_error(errno));
  auto parent = open_parent(root, tmp, false);
  if (!parent) return fail(parent.error());
  if (!*parent) return {};
  struct stat named {};
  if (::fstatat((*parent)->dir.get(), (*parent)->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(errno_error(errno));
  }
  if (named.st_dev != own.st_dev || named.st_ino != own.st_ino) return {};
  if (::unlinkat((*parent)->dir.get(), (*parent)->name.c_str(), 0) != 0 && errno != ENOENT)
    return fail(errno_error(errno));
  return {};
}

// Writes `file`'s content to a new file of its own at `tmp` and renames that to `target`; the
// new file goes again when that fails. The caller holds the folder's lock.
Status place_copy(const fs::path& root, const fs::path& tmp, const fs::path& target, int file) {
  auto again = create_file(root, tmp, Existing::Fresh);
  if (!again) return fail(again.error());
  UniqueFd& copy = **again;
  Result<bool> moved = false;
  if (auto ok = copy_content(file, copy.get()); !ok) {
    moved = fail(ok.error());
  } else if (::fsync(copy.get()) != 0) {
    moved = fail(errno_error(errno));
  } else {
    moved = rename_if_same(root, tmp, target, copy.get());
  }
  if (!moved) {
    if (!remove_if_own(root, tmp, copy.get())) note_left_behind();  // for the next start
    return fail(moved.error());
  }
  // Only where the folder cannot be locked: another copy took the name once more.
  if (!*moved)
    return fail(
        AppError::io(fill("another copy of the program is writing {} at the same time", {path_text(root / tmp)})));
  return copy.close();
}

}  // namespace

Status place_temporary(const fs::path& root, const fs::path& tmp, const fs::path& target, int file) {
  FolderLock lock(root, tmp.parent_path());
  auto moved = rename_if_same(root, tmp, target, file);
  if (!moved) return fail(moved.error());
  if (*moved) return {};
  // Another copy has taken the name since: this content gets a new file of its own there.
  return place_copy(root, tmp, target, file);
}

Status remove_temporary(const fs::path& root, const fs::path& tmp, int file) {
  FolderLock lock(root, tmp.parent_path());
  Status removed = remove_if_own(root, tmp, file);
  if (!removed) note_left_behind();  // for the next start
  return removed;
}

namespace {

Status remove_temporaries_in(int dir, const std::function<bool(std::string_view)>& is_temporary, bool below_too) {
  std::vector<std::string> folders, found;
  Status listed = each_item(dir, [&](std::string_view name, unsigned char type) {
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR && below_too) folders.emplace_back(name);
    // The program's temporaries are plain files; a link under such a name is someone else's.
    if (type == DT_REG && is_temporary(name)) found.emplace_back(name);
  });
  if (!listed) return listed;
  Status result;
  const auto keep_first = [&](Status s) {
    if (result && !s) result = std::move(s);
  };
  if (!found.empty()) {
    // Locked while they go, so a writer's check that a name is still its own and its rename
    // stay one step (see `place_temporary`). Checked again under the lock: another copy may
    // have made the name anew since the listing.
    int rc;
    do {
      rc = ::flock(dir, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    for (const std::string& name : found) {
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) keep_first(fail(errno_error(errno)));
    }
    if (rc == 0) ::flock(dir, LOCK_UN);
  }
  for (const std::string& name : folders) {
    const int fd = open_dir_at(dir, name.c_str());
    if (fd < 0) {
      if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) keep_first(fail(errno_error(errno)));
      continue;
    }
    const UniqueFd sub(fd);
    keep_first(remove_temporaries_in(sub.get(), is_temporary, below_too));
  }
  return result;
}

}  // namespace

Status remove_temporaries(const fs::path& root, const fs::path& rel,
                          const std::function<bool(std::string_view)>& is_temporary, bool below_too) {
  auto dir = open_dir(root, rel, false);
  if (!dir) return fail(dir.error());
  if (!*dir) return {};
  return remove_temporaries_in((*dir)->get(), is_temporary, below_too);
}

namespace {

// Fills a new temporary file with `fill`, then puts it in place of `target`. A full disk or a
// failed rename leaves no temporary file behind.
Status write_through_temporary(const fs::path& root, const fs::path& target, const fs::path& tmp,
                               const std::function<Status(int)>& fill, bool flush = true) {
  auto file = create_temporary(root, tmp);
  if (!file) return fail(file.error());
  Status written = fill(file->get());
  if (written && flush && ::fsync(file->get()) != 0) written = fail(errno_error(errno));
  if (written) written = place_temporary(root, tmp, target, file->get());
  if (!written) {
    (void)remove_temporary(root, tmp, file->get());
    return written;
  }
  return file->close();
}

}  // namespace

Status write_atomic(const fs::path& root, const fs::path& target, const fs::path& tmp, std::string_view bytes,
                    bool flush) {
  const auto write = [&](int fd) { return write_all(fd, bytes); };
  return write_through_temporary(root, target, tmp, write, flush);
}

Status copy_atomic(int from, const fs::path& root, const fs::path& target, const fs::path& tmp) {
  return write_through_temporary(root, target, tmp, [&](int fd) { return copy_content(from, fd); });
}

}  // namespace below
}  // namespace tovik
