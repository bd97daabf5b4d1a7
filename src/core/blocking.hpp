// Blocking work (unpacking, snapshots) run apart from the command that waits for it. An
// exception that escapes the work becomes the failed task's message, never the caller's.
#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

namespace tovik {

namespace blocking_detail {
inline uint64_t next_task_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}
inline AppError panicked(uint64_t id, const char* what) {
  if (!what) return AppError::msg(fill("task {} panicked", {std::to_string(id)}));
  return AppError::msg(fill("task {} panicked with message {}", {std::to_string(id), what}));
}
}  // namespace blocking_detail

// Runs `fn` (returning a Result) on the calling thread.
template <class Fn>
auto run_blocking(Fn&& fn) -> std::invoke_result_t<Fn> {
  const uint64_t id = blocking_detail::next_task_id();
  try {
    return fn();
  } catch (const std::exception& e) {
    return std::unexpected(blocking_detail::panicked(id, e.what()));
  } catch (...) {
    return std::unexpected(blocking_detail::panicked(id, nullptr));
  }
}

// A handle to blocking work on a thread of its own; `wait` gives its result once.
template <class R>
class BlockingTask {
 public:
  explicit BlockingTask(std::future<R> f) : future_(std::move(f)) {}
  explicit BlockingTask(AppError start_failure) : start_failure_(std::move(start_failure)) {}

  [[nodiscard]] R wait() {
    if (start_failure_) return std::unexpected(*start_failure_);
    return future_.get();
  }

 private:
  std::future<R> future_;
  std::optional<AppError> start_failure_;
};

template <class Fn>
auto spawn_blocking(Fn fn) -> BlockingTask<std::invoke_result_t<Fn>> {
  using R = std::invoke_result_t<Fn>;
  try {
    return BlockingTask<R>(std::async(std::launch::async, [fn = std::move(fn)]() mutable { return run_blocking(fn); }));
  } catch (const std::system_error& e) {
    return BlockingTask<R>(AppError::msg(fill("task could not start: {}", {e.what()})));
  }
}

}  // namespace tovik
