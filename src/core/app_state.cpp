#include "core/app_state.hpp"

namespace tovik {

void FifoMutex::lock() {
  std::unique_lock lk(m_);
  uint64_t ticket = next_ticket_++;
  cv_.wait(lk, [&] { return serving_ == ticket; });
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
