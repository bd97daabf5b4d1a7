#include "core/app_state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.hpp"
#include "core/util.hpp"

namespace tovik {

void FifoMutex::lock() {
  std::unique_lock lk(m_);
  uint64_t ticket = next_ticket_++;
  cv_.wait(lk, [&] { return serving_ == ticket; });
}

bool FifoMutex::try_lock() {
  std::lock_guard lk(m_);
  if (next_ticket_ != serving_) return false;
  ++next_ticket_;
  return true;
}

void FifoMutex::unlock() {
  {
    std::lock_guard lk(m_);
    ++serving_;
  }
  cv_.notify_all();
}

uint64_t FifoMutex::queue_length() const {
  std::lock_guard lk(m_);
  return next_ticket_ - serving_;
}

int ProfileLock::take_file(bool wait) const {
  // Each taker opens the file itself: flock excludes other open files, also in this process.
  int fd;
  do {
    fd = ::open((data_dir_ / "profiles.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

// This start of the system: marks made before it are not trusted. Empty where the system
// does not tell it, and then no mark is.
const std::string& boot_id() {
  static const std::string id = [] {
    std::string text;
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n > 0) text.assign(buffer, static_cast<size_t>(n));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }();
  return id;
}

constexpr const char* kRunning = "running";
constexpr size_t kRunDigits = 16;
constexpr const char* kUnsettled = "unsettled";
constexpr const char* kSweep = "sweep";
constexpr std::string_view kBootPrefix = "boot-";

UniqueFd open_folder_at(int at, const char* name) {
  int fd;
  do {
    fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

// Whether `name` in the folder `at` still names the open folder `fd`.
bool still_named(int at, const std::string& name, int fd) {
  struct stat named {};
  struct stat own {};
  return ::fstatat(at, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &own) == 0 &&
         named.st_dev == own.st_dev && named.st_ino == own.st_ino;
}

}  // namespace

bool RunRecord::made() const { return own_.get() >= 0 && pid_ == ::getpid(); }

bool RunRecord::begin(const std::filesystem::path& data_dir) {
  if (made()) return true;
  // A forked process lets go of its parent's record unremoved; the parent keeps the lock.
  own_ = UniqueFd();
  folder_ = UniqueFd();
  name_.clear();
  pid_ = ::getpid();
  left_at_begin_ = left_behind_count();
  auto folder = below::open_dir(data_dir, kRunning, true);
  if (!folder || !*folder) return false;
  folder_ = std::move(**folder);
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto id = uuid_v4_hex();
    if (!id) return false;
    std::string name = id->substr(0, kRunDigits);
    if (::mkdirat(folder_.get(), name.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    UniqueFd own = open_folder_at(folder_.get(), name.c_str());
    if (own.get() < 0) continue;
    // A holder of the profile lock may have taken it for a record that ended, while it was
    // not yet locked, and removed it: this copy then makes another. A file system without
    // locks keeps it unlocked, and there every holder settles.
    if (::flock(own.get(), LOCK_EX | LOCK_NB) != 0 ? errno == EWOULDBLOCK
                                                   : !still_named(folder_.get(), name, own.get()))
      continue;
    own_ = std::move(own);
    name_ = std::move(name);
    return true;
  }
  return false;
}

RunRecord::~RunRecord() { end(); }

void RunRecord::end() {
  // Whatever this run left behind, the next holder settles and the next start sweeps: its
  // record stays, as a kill's does.
  if (made() && left_behind_count() == left_at_begin_) ::unlinkat(folder_.get(), name_.c_str(), AT_REMOVEDIR);
}

namespace {

// What the folder "running" tells a new holder of the profile lock.
struct RunMarks {
  bool read = false;  // else nothing is known, and all is due
  bool unsettled = false, sweep = false, booted = false;
  bool unsure = false;  // a record on a file system without locks: it may have ended
  std::vector<std::string> earlier_boots;
  std::vector<std::pair<std::string, UniqueFd>> ended;  // held locked until they go

  [[nodiscard]] bool settle_due() const { return !read || unsettled || !booted || unsure || !ended.empty(); }
};

std::string this_boot() { return std::string(kBootPrefix) + boot_id(); }

RunMarks read_marks(const RunRecord& run) {
  RunMarks marks;
  const std::string boot = this_boot();
  std::vector<std::string> records;
  // The folder stays open with the record, and is read again from its start each time.
  if (::lseek(run.folder(), 0, SEEK_SET) != 0) return marks;
  const auto sort = [&](std::string_view name, unsigned char) {
    if (name == kUnsettled) {
      marks.unsettled = true;
    } else if (name == kSweep) {
      marks.sweep = true;
    } else if (name == boot) {
      marks.booted = true;
    } else if (name.starts_with(kBootPrefix)) {
      marks.earlier_boots.emplace_back(name);
    } else if (name != run.name() && is_lower_hex(name, kRunDigits)) {
      records.emplace_back(name);
    }
  };
  if (!each_item(run.folder(), sort)) return marks;
  marks.read = true;
  for (const std::string& name : records) {
    UniqueFd record = open_folder_at(run.folder(), name.c_str());
    if (record.get() < 0) continue;  // gone since: a clean end
    if (::flock(record.get(), LOCK_EX | LOCK_NB) == 0) {
      marks.ended.emplace_back(name, std::move(record));
    } else if (errno != EWOULDBLOCK) {
      marks.unsure = true;
    }
  }
  return marks;
}

// Once the profiles are settled: the marks that said so go, and start-up's sweep stays due.
void settled(const std::filesystem::path& running, int folder, const RunMarks& marks) {
  if (!marks.sweep && ::mkdirat(folder, kSweep, 0755) != 0 && errno != EEXIST) return;
  if (!marks.booted && ::mkdirat(folder, this_boot().c_str(), 0755) == 0) {
    for (const std::string& name : marks.earlier_boots) ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
  }
  for (const auto& [name, record] : marks.ended) {
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) (void)below::remove(running, name);
  }
  if (marks.unsettled) ::unlinkat(folder, kUnsettled, AT_REMOVEDIR);
}

}  // namespace

void ProfileLock::taken() {
  left_at_start_ = left_behind_count();
  RunMarks marks;
  if (file_ >= 0 && !boot_id().empty() && run_.begin(data_dir_)) marks = read_marks(run_);
  const bool due = marks.settle_due();
  sweep_due_ = due || marks.sweep;
  if (!due || !on_acquire_) return;
  on_acquire_(data_dir_);
  // Whatever could not be settled now is left for the next holder, marks and all.
  if (marks.read && left_behind_count() == left_at_start_) settled(data_dir_ / kRunning, run_.folder(), marks);
}

void ProfileLock::sweep_done(bool whole) {
  if (!run_.made()) return;
  if (whole) {
    ::unlinkat(run_.folder(), kSweep, AT_REMOVEDIR);
  } else {
    ::mkdirat(run_.folder(), kSweep, 0755);
  }
}

void ProfileLock::lock() {
  queue_.lock();
  file_ = take_file(true);
  taken();
}

bool ProfileLock::try_lock() {
  if (!queue_.try_lock()) return false;
  file_ = take_file(false);
  if (file_ >= 0) {
    taken();
    return true;
  }
  // Taken by another copy, or no lock file to be had: either way, not now.
  queue_.unlock();
  return false;
}

void ProfileLock::unlock() {
  if (file_ >= 0) {
    // Something left for the next holder, while this copy goes on running.
    if (left_behind_count() != left_at_start_ && run_.made()) ::mkdirat(run_.folder(), kUnsettled, 0755);
    ::close(file_);  // lets the file lock go
  }
  file_ = -1;
  queue_.unlock();
}

namespace {
void send(const AppState& state, std::string_view event, std::string payload) {
  if (!state.events) return;
  try {
    state.events->emit(event, std::move(payload));
  } catch (...) {
    // A failed send never reaches the operation that reported it.
  }
}
}  // namespace

void emit_progress(const AppState& state, std::string_view label, uint64_t done, uint64_t total) {
  json::Value v = json::Value::object();
  v["label"] = std::string(label);
  v["done"] = done;
  v["total"] = total;
  send(state, "progress", json::compact(v));
}

void emit_progress_done(const AppState& state) { send(state, "progress-done", "null"); }

void emit_toast(const AppState& state, std::string_view text) {
  send(state, "toast", json::compact(json::Value(std::string(text))));
}

}  // namespace tovik
