// File operations that stay below one folder (a profile, the cache). The folder itself is
// taken as given; every component below it is opened with openat and O_NOFOLLOW, so a
// symbolic link placed inside (at the target or at a parent folder) never leads a write, a
// rename or a removal out of it: a linked folder on the way is refused, and a link at the
// target is replaced or removed itself, never what it points to.
//
// Relative paths hold plain names only; "", "." and ".." components or a root are refused.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tovik {

// An open file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  [[nodiscard]] int get() const { return fd_; }
  // Closes now: a failed close is an Io error (a write that may not have reached the disk).
  [[nodiscard]] Status close();

 private:
  int fd_ = -1;
};

// Writes all of `data`, repeating interrupted and short writes.
[[nodiscard]] Status write_all(int fd, std::string_view data);

// One item of a folder; a link is never a folder here.
struct DirItem {
  std::string name;
  bool folder;
};
// The items of an open folder (without "." and ".."), in the order the file system gives; an
// item gone between the listing and a look at its kind is left out.
[[nodiscard]] Result<std::vector<DirItem>> list_items(int dir);

// Takes an exclusive flock on the open file or folder `fd`, waiting for it, for an item that
// its maker holds locked while it works (see `below::remove_unheld`). False when the item has
// lost its name meanwhile, removed as abandoned between its making and this lock: its maker
// then makes it anew. A file system without locks gives none.
[[nodiscard]] bool lock_new_item(int fd);
// Calls `fn` with the name and the type the listing gives (DT_* of <dirent.h>, DT_UNKNOWN
// where the file system keeps none) of each item of the open folder `dir` (without "." and
// ".."), in the order the file system gives, without a look at any item itself. The listing
// is read on from where it stands: a folder just opened gives all of it.
[[nodiscard]] Status each_item(int dir, const std::function<void(std::string_view name, unsigned char type)>& fn);

// Something left on disk for a later holder of the profile lock or a later start to finish
// or remove: a journal kept on purpose, a folder or a temporary file that could not go. The
// profile lock held meanwhile is let go marked unsettled, and this run's record stays as a
// killed one's does (core/app_state.hpp), so the next holder settles and a start sweeps.
void note_left_behind();
// How often anything in this process was left behind so far.
[[nodiscard]] uint64_t left_behind_count();

namespace below {

// The folder `rel` below `root` (the root itself when `rel` is empty), made with its missing
// parents when `create`; nothing when it is missing and not made. `root` is made when missing
// and `create` is set.
[[nodiscard]] Result<std::optional<UniqueFd>> open_dir(const std::filesystem::path& root,
                                                       const std::filesystem::path& rel, bool create);

enum class Existing {
  Keep,     // anything standing at the target stays, and nothing is opened
  Replace,  // a file is emptied; a link or another non-folder is replaced by a new file
  Fresh,    // whatever stands there (not a folder) is unlinked and a new file made: whoever
            // still has the old file open keeps it whole
};
// Opens `rel` for writing, making its folders; nothing when `Keep` found something there.
[[nodiscard]] Result<std::optional<UniqueFd>> create_file(const std::filesystem::path& root,
                                                          const std::filesystem::path& rel, Existing existing);

// Opens the plain file `rel` for reading, reached through no link: a link there is refused,
// not read. Nothing when it is missing; a folder, a pipe or a device is an error.
[[nodiscard]] Result<std::optional<UniqueFd>> open_read(const std::filesystem::path& root,
                                                        const std::filesystem::path& rel);

// Whether anything stands at `rel`, reached through no link.
[[nodiscard]] bool exists(const std::filesystem::path& root, const std::filesystem::path& rel);

enum class Kind { Missing, Folder, Link, File };  // File: anything else that is no folder
// What stands at `rel` itself (a link is not followed); a linked folder on the way is refused.
[[nodiscard]] Result<Kind> kind_of(const std::filesystem::path& root, const std::filesystem::path& rel);
// What tells the item at `rel` itself (a link is not followed) from any other, one made
// later in its place too: its inode number, and its birth time where the file system keeps
// one (a freed inode number is soon given again). Nothing when nothing stands there. A rename
// within the file system keeps it; the device number is left out, as it may change between
// two starts of the system while the item does not.
[[nodiscard]] Result<std::optional<std::string>> identity_of(const std::filesystem::path& root,
                                                             const std::filesystem::path& rel);
// `identity_of` the item `name` (one name, no path) in the open folder `dir`.
[[nodiscard]] Result<std::optional<std::string>> identity_at(int dir, const char* name);
// The refusal of a link standing where a folder is walked through.
[[nodiscard]] AppError link_refused(const std::filesystem::path& path);

// Removes `rel` with everything below it; a link is removed itself. Nothing there is no error.
[[nodiscard]] Status remove(const std::filesystem::path& root, const std::filesystem::path& rel);

// Removes `rel` as `remove` does (a link at `rel` stays, though) when an exclusive flock on it
// can be had at once: a maker that still works holds one (`lock_new_item`). `keep`, asked
// with the item open and locked, may keep it all the same. Nothing there is no error.
[[nodiscard]] Status remove_unheld(const std::filesystem::path& root, const std::filesystem::path& rel,
                                   const std::function<bool(int fd)>& keep = {});

// Renames `from` to `to`, replacing what stands there (a link itself, never its target).
[[nodiscard]] Status rename(const std::filesystem::path& root, const std::filesystem::path& from,
                            const std::filesystem::path& to);
// Renames `from` to `to` only while nothing stands at `to` (else EEXIST, nothing renamed).
[[nodiscard]] Status rename_new(const std::filesystem::path& root, const std::filesystem::path& from,
                                const std::filesystem::path& to);

// The folders below one root, each opened once (as above: through no link) and kept open
// while a change works in them, so that a change of many files walks each folder's path from
// the root once rather than once a file. The operations are those above, with paths below the
// root given as text (names joined by "/"). What it renames or removes it forgets; a folder
// below the root that is moved by other means must be forgotten (`forget`) before it is used
// again.
class Folders {
 public:
  explicit Folders(std::filesystem::path root) : root_(std::move(root)) {}

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  // The open folder `rel` (the root itself when empty), made with its missing parents when
  // `create`; nothing when it is missing and not made. Open until the next call.
  [[nodiscard]] Result<std::optional<int>> open(const std::string& rel, bool create = false);
  [[nodiscard]] Result<Kind> kind_of(const std::string& rel);
  [[nodiscard]] Result<std::optional<std::string>> identity_of(const std::string& rel);
  [[nodiscard]] Status rename_new(const std::string& from, const std::string& to);
  [[nodiscard]] Status remove(const std::string& rel);
  // Removes the folder `rel` only while it is empty: false, with nothing removed, when it is
  // not (or when nothing stands there).
  [[nodiscard]] Result<bool> remove_empty(const std::string& rel);
  // Closes the folder `rel` and those below it.
  void forget(const std::string& rel);

 private:
  struct Parent {
    int dir;
    const char* name;  // the last name, in `rel` or in `spare`
  };
  // Closes every folder once too many are open; only at the start of an operation, so that
  // none it uses is closed.
  void trim();
  // The open folder that holds `rel`, and its last name; nothing when a folder is missing.
  // `spare` holds `rel` in its plain form where it is not plain already.
  Result<std::optional<Parent>> parent(const std::string& rel, std::string& spare);
  Result<std::optional<int>> open_key(std::string_view key, bool create);

  std::filesystem::path root_;
  // By their path below the root in plain form: names joined by single "/", "" the root.
  std::map<std::string, UniqueFd, std::less<>> open_;
};

// Renames `from` to `to` only while `from` still names the open file `file`; false, with
// nothing renamed, when another file has taken that name.
[[nodiscard]] Result<bool> rename_if_same(const std::filesystem::path& root, const std::filesystem::path& from,
                                          const std::filesystem::path& to, int file);

// Temporary files in a folder that another copy of the program may use at the same time (the
// window and the server on one data folder). Each writer makes a new file under the
// temporary name, so a file another copy is still writing or reading is never cut, and it
// renames or removes that name only while it is still its own file.

// An exclusive lock on the folder `rel` below `root` (made when missing) while it lives, so
// no copy's file slips in between another's check and its rename. Never taken twice by one
// thread: a second lock waits for the first. A file system without locks gives none.
class FolderLock {
 public:
  FolderLock(const std::filesystem::path& root, const std::filesystem::path& rel);

 private:
  UniqueFd dir_;  // closing it lets the lock go
};

// A new file at the temporary name `tmp` (Existing::Fresh), made under the folder's lock.
[[nodiscard]] Result<UniqueFd> create_temporary(const std::filesystem::path& root, const std::filesystem::path& tmp);

// Renames `tmp`, written through the open and synced `file`, to `target`. When another copy
// has made a new file under `tmp` since, this file's content is written anew under `tmp` and
// renamed: `target` gets this content whole, and the other copy's file stays whole too.
[[nodiscard]] Status place_temporary(const std::filesystem::path& root, const std::filesystem::path& tmp,
                                     const std::filesystem::path& target, int file);

// Removes `tmp` only while it still names the open `file`.
[[nodiscard]] Status remove_temporary(const std::filesystem::path& root, const std::filesystem::path& tmp, int file);

// Removes the plain files in the folder `rel` below `root` whose names `is_temporary` takes,
// and with `below_too` those in its folders as well (never through a link): what writes cut
// short by a kill left. A folder is locked only where such a file is found, while it goes.
// A link, a folder or anything else under such a name stays; a missing folder is no error.
// A copy still writing a removed temporary places its content all the same (see
// `place_temporary`).
[[nodiscard]] Status remove_temporaries(const std::filesystem::path& root, const std::filesystem::path& rel,
                                        const std::function<bool(std::string_view)>& is_temporary,
                                        bool below_too = false);

// Writes `bytes` to a new file at `tmp`, flushes it to the disk (unless not `flush`), then
// places it at `target` as above: a reader sees the old or the new content whole. Folders are
// made; a failed write leaves `target` as it was.
[[nodiscard]] Status write_atomic(const std::filesystem::path& root, const std::filesystem::path& target,
                                  const std::filesystem::path& tmp, std::string_view bytes, bool flush = true);

// The whole content of the open file `from`, written and placed like `write_atomic`.
[[nodiscard]] Status copy_atomic(int from, const std::filesystem::path& root, const std::filesystem::path& target,
                                 const std::filesystem::path& tmp);

}  // namespace below
}  // namespace tovik
