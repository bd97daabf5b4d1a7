// The application state every command shares, the pending-update slot and the events.
//
// Who touches what:
// - `data_dir`, `client`, `events`: set once at start-up, read from any thread.
// - `package_index`: take `index_mutex` (shared to read, unique to write) only long enough
//   to copy or swap the handle; the index itself never changes once built.
// - `index_load`: held while the package list is downloaded and cached, so two loads never
//   write the same ".part" file; taken only after `profile_lock`, never before it.
// - `profile_lock`: held by a profile-changing command for its whole body; waiters are
//   served first come, first served.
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
  void unlock();
  // The holder and the waiters: tickets drawn and not yet served.
  [[nodiscard]] uint64_t queue_length() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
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

  FifoMutex profile_lock;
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
