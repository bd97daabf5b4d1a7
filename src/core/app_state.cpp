#include "core/app_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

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

void ProfileLock::lock() {
  queue_.lock();
  file_ = take_file(true);
  if (on_acquire_) on_acquire_(data_dir_);
}

bool ProfileLock::try_lock() {
  if (!queue_.try_lock()) return false;
  file_ = take_file(false);
  if (file_ >= 0) {
    if (on_acquire_) on_acquire_(data_dir_);
    return true;
  }
  // Taken by another copy, or no lock file to be had: either way, not now.
  queue_.unlock();
  return false;
}

void ProfileLock::unlock() {
  if (file_ >= 0) ::close(file_);  // lets the file lock go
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
