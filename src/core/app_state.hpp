// The application state every command shares, the pending-update slot and the events.
//
// Who touches what:
// - `data_dir`, `client`, `events`: set once at start-up, read from any thread.
// - `package_index`: take `index_mutex` (shared to read, unique to write) only long enough
//   to copy or swap the handle; the index itself never changes once built.
// - `index_load`: held while the package list is downloaded and cached, so two loads never
//   write the same ".part" file; taken only after `profile_lock`, never before it.
// - `profile_lock`: held by a profile-changing command for its whole body (`launch_game`: over
//   its load, automatic sync and save only), which loads the profile only once it holds it.
//   Taking it takes two locks, always in this order: this process's queue (waiters served
//   first come, first served), then the lock file in the data folder, which every copy of
//   the program on that folder (the window, `tovik --serve`) takes the same way. So a copy
//   never saves a profile it read before another copy's change, and nothing deadlocks.
//   Whoever takes it after a holder that was killed or left something unfinished settles the
//   profiles first (`ProfileLock::set_on_acquire`), so no command works on a profile with an
//   open journal.
// - `PendingUpdate::mutex`: taken alone, only by the two update commands.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/confined.hpp"
#include "core/http.hpp"
#include "core/json.hpp"

namespace tovik {

namespace thunderstore {
struct PackageIndex;
}
namespace updater {
struct Release;
}

// A mutex that hands itself to waiters in the order they asked for it.
class FifoMutex {
 public:
  void lock();
  // Takes the lock only when nobody holds it or waits for it.
  bool try_lock();
  void unlock();
  // The holder and the waiters: tickets drawn and not yet served.
  [[nodiscard]] uint64_t queue_length() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

// This copy's record in the data folder while it runs: the folder "running/<16 hex digits>",
// held locked, and removed when the copy ends cleanly, having left nothing behind
// (`note_left_behind`). A record whose lock can be taken belongs to a copy that ended
// otherwise (killed, crashed, the system gone down): what it was doing, under the profile
// lock or outside it (settings, the package list, the loader), may have been cut short.
class RunRecord {
 public:
  RunRecord() = default;
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;
  ~RunRecord();  // the clean end

  // Makes this process's record, letting go of one made by the process it was forked from;
  // false when the data folder cannot hold one.
  bool begin(const std::filesystem::path& data_dir);
  // Whether this process has its record.
  [[nodiscard]] bool made() const;
  // The folder "running", open while the record lives.
  [[nodiscard]] int folder() const { return folder_.get(); }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  void end();

  UniqueFd folder_;
  UniqueFd own_;  // this copy's record, locked
  std::string name_;
  int pid_ = 0;
  uint64_t left_at_begin_ = 0;
};

// The lock of the commands that change profiles: this process's queue first, then an flock
// on "profiles.lock" in the data folder, held until `unlock`. A data folder that cannot hold
// the lock file (read-only, missing) leaves the queue alone in force.
//
// Whoever takes it settles the profiles first when something may have been left unfinished
// since the last time, and only then: a copy of the program whose record shows that it ended
// without a clean end (a kill while it held the lock leaves a journal), a holder that left
// something for the next one ("running/unsettled", made when it lets go), or no mark that the
// profiles were settled since the system last started ("running/boot-<id>": a fresh data
// folder, an older version's, or one after a crash of the system, which may lose files never
// synced). One after a clean release goes straight to work, with nothing written. After a
// settling, "running/sweep" says that start-up's sweep is still due.
class ProfileLock {
 public:
  // `data_dir` is read at each `lock`; it must outlive the lock.
  explicit ProfileLock(const std::filesystem::path& data_dir) : data_dir_(data_dir) {}
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;

  void lock();
  // Takes both only when neither is held, by this process or another copy.
  bool try_lock();
  void unlock();
  // Runs `settle` with the data folder once both locks have been taken, when due, before
  // the holder goes on. Set once at start-up, before the lock is first taken.
  void set_on_acquire(void (*settle)(const std::filesystem::path& data_dir)) { on_acquire_ = settle; }
  // The holder and the waiters in this process.
  [[nodiscard]] uint64_t queue_length() const { return queue_.queue_length(); }

  // Makes this copy's record (`RunRecord`), as start-up does before anything else; taking
  // the lock makes it too in a process that has none. False when none can be made.
  bool record_run() { return run_.begin(data_dir_); }
  // For the holder: whether what start-up sweeps (temporaries, deletions cut short) may have
  // been left since the last start that swept it.
  [[nodiscard]] bool sweep_due() const { return sweep_due_; }
  // For the holder: start-up swept it all (`whole`), or some may still be left.
  void sweep_done(bool whole);

 private:
  // Opens the lock file and takes it; -1 when it cannot be had (or, without `wait`, is taken).
  int take_file(bool wait) const;
  // Once both locks are taken: settles when due.
  void taken();

  const std::filesystem::path& data_dir_;
  FifoMutex queue_;
  RunRecord run_;
  // Touched only by the holder of `queue_`:
  int file_ = -1;  // the lock file while held
  bool sweep_due_ = true;
  uint64_t left_at_start_ = 0;
  void (*on_acquire_)(const std::filesystem::path&) = nullptr;
};

// Where events go: the window, the browser-mode stream, or a test's recorder.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload` is compact JSON. Must not throw; a failed send is dropped.
  virtual void emit(std::string_view event, std::string payload) = 0;
};

struct AppState {
  std::filesystem::path data_dir;
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<EventSink> events;

  mutable std::shared_mutex index_mutex;
  std::shared_ptr<const thunderstore::PackageIndex> package_index;
  std::mutex index_load;

  ProfileLock profile_lock{data_dir};
};

struct PendingUpdate {
  std::mutex mutex;
  std::shared_ptr<updater::Release> release;
};

// "progress" with {"label","done","total"}; "progress-done" with null; "toast" with a text.
void emit_progress(const AppState& state, std::string_view label, uint64_t done, uint64_t total);
void emit_progress_done(const AppState& state);
void emit_toast(const AppState& state, std::string_view text);

// Sends "progress-done" when it goes out of scope: an operation that announced progress ends
// it however it ends, so a failure never leaves a bar running on the page.
class ProgressEnd {
 public:
  explicit ProgressEnd(const AppState& state) : state_(state) {}
  ~ProgressEnd() { emit_progress_done(state_); }
  ProgressEnd(const ProgressEnd&) = delete;
  ProgressEnd& operator=(const ProgressEnd&) = delete;

 private:
  const AppState& state_;
};

}  // namespace tovik
