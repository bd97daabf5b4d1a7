/*
 * Finds a command by name in a fixed table and runs it, either on the caller's thread or on a pool
 * of workers. `dispatch_command` parses the argument text, and `run` calls the command and turns
 * its result, error or exception into a `Reply`. Tasks reach the shared context through the
 * dispatcher, so `stop` refuses new work and waits for the pool before anything is destroyed.
 */
#include "lib/dispatch.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/catalogue_commands.hpp"
#include "lib/core_commands.hpp"
#include "lib/follow_commands.hpp"
#include "lib/install_commands.hpp"
#include "lib/launch_commands.hpp"
#include "lib/mod_commands.hpp"
#include "lib/profile_commands.hpp"
#include "lib/publish_commands.hpp"
#include "lib/r2_commands.hpp"
#include "lib/settings_commands.hpp"
#include "lib/sync_commands.hpp"
#include "lib/update_commands.hpp"

namespace tovik {

// Worker threads for task commands. The pool grows while every worker is busy, since a task
// may wait long for `profile_lock` and must not keep a quick search from starting.
class TaskPool {
 public:
  // The flag is set under the lock so that a worker about to sleep cannot miss the wake-up, and
  // the lock is released before joining because workers need it to leave. Jobs still queued are
  // run first.
  ~TaskPool() {
    {
      std::lock_guard lk(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Returns once no job waits or runs.
  void wait_idle() {
    // A job must not call this: it is counted in `running_` itself and would wait for its own end.
    std::unique_lock lk(m_);
    idle_cv_.wait(lk, [&] { return jobs_.empty() && running_ == 0; });
  }

  void submit(std::function<void()> job) {
    std::lock_guard lk(m_);
    jobs_.push_back(std::move(job));
    // Compare with the jobs still waiting: an idle worker that was woken for an earlier job
    // has not taken it yet, and must not be counted twice.
    if (jobs_.size() > idle_ && threads_.size() < kMaxThreads) {
      // With one idle worker and one job waiting, 1 > 1 is false and the worker is woken; a second
      // job before it wakes makes 2 > 1 and starts a thread.
      threads_.emplace_back([this] { work(); });
    } else {
      // At the thread limit there may be nobody to wake; the job then stays queued until a worker
      // finishes and looks again.
      cv_.notify_one();
    }
  }

 private:
  static constexpr size_t kMaxThreads = 64;

  void work() {
    std::unique_lock lk(m_);
    while (true) {
      // The raised count is seen by others only while this worker sleeps: if a job is already
      // there, the wait returns without giving up the lock.
      ++idle_;
      cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping, and nothing left to run
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
      lk.unlock();
      // Runs unlocked so that other jobs can be submitted and started meanwhile. An exception must
      // not escape, as it would leave the thread function and end the program.
      job();
      lk.lock();
      if (--running_ == 0 && jobs_.empty()) idle_cv_.notify_all();
    }
  }

  // Guards the queue, both counters and `stopping_`.
  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
};

namespace {

constexpr Text kClosing{"Tovik się zamyka, polecenie nie zostało wykonane",
                        "Tovik is closing, the command was not run"};

Reply closing_reply() { return to_error_reply(AppError::msg(kClosing)); }

// Rows live as long as the program, so a task may keep a pointer to its row. A `sync` command
// holds up its caller until it is done.
struct Entry {
  std::string_view name;
  bool sync;
  CommandFn fn;
};

// Every command the page may call.
const Entry kCommands[] = {
    {"set_language", true, cmd_set_language},
    {"detect_game", true, cmd_detect_game},
    {"get_settings", true, cmd_get_settings},
    {"save_settings", true, cmd_save_settings},
    {"list_profiles", true, cmd_list_profiles},
    {"profile_path", true, cmd_profile_path},
    {"create_profile", false, cmd_create_profile},
    {"rename_profile", false, cmd_rename_profile},
    {"delete_profile", false, cmd_delete_profile},
    {"check_app_update", false, cmd_check_app_update},
    {"install_app_update", false, cmd_install_app_update},
    {"load_index", false, cmd_load_index},
    {"search_packages", false, cmd_search_packages},
    {"package_details", false, cmd_package_details},
    {"install_package", false, cmd_install_package},
    {"uninstall_mod", false, cmd_uninstall_mod},
    {"toggle_mod", false, cmd_toggle_mod},
    {"set_mod_local", false, cmd_set_mod_local},
    {"update_mods", false, cmd_update_mods},
    {"add_custom_mod", false, cmd_add_custom_mod},
    {"sync_check", false, cmd_sync_check},
    {"sync_apply", false, cmd_sync_apply},
    {"sync_join", false, cmd_sync_join},
    {"sync_share", false, cmd_sync_share},
    {"sync_publish", false, cmd_sync_publish},
    {"sync_unlink", false, cmd_sync_unlink},
    {"set_game_server", false, cmd_set_game_server},
    {"set_server_layer", false, cmd_set_server_layer},
    {"launch_game", false, cmd_launch_game},
    {"r2_export_code", false, cmd_r2_export_code},
    {"r2_import_code", false, cmd_r2_import_code},
};

const Entry* find(std::string_view name) {
  for (const auto& e : kCommands) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Nothing above a worker's job would catch an exception, so whatever a command throws becomes an
// error reply here.
Reply run(CommandContext& ctx, const Entry& e, const json::Value& args) {
  try {
    auto r = e.fn(ctx, Args(std::string(e.name), args));
    if (!r) return to_error_reply(r.error());
    return {true, std::move(*r)};
  } catch (const std::exception& ex) {
    return to_error_reply(AppError::msg(std::string("task failed: ") + ex.what()));
  } catch (...) {
    return to_error_reply(AppError::msg(std::string("task failed")));
  }
}

}  // namespace

// The text goes through a JSON value so that quotes and line breaks in it are escaped.
Reply to_error_reply(const AppError& e) { return {false, json::compact(json::Value(e.text()))}; }

Reply Dispatcher::not_found_reply(std::string_view name) {
  return {false, json::compact(json::Value(say("Command {} not found", {name})))};
}

// False for an unknown name too, so false alone does not mean a task.
bool Dispatcher::is_synchronous(std::string_view name) {
  const Entry* e = find(name);
  return e && e->sync;
}

// The context holds references: `state` and `pending` must outlive the dispatcher.
Dispatcher::Dispatcher(AppState& state, PendingUpdate& pending)
    : ctx_{state, pending}, pool_(std::make_unique<TaskPool>()) {}

// Must finish before the members go, since tasks use `stopping_` and `ctx_` through `this`.
Dispatcher::~Dispatcher() { stop(); }

void Dispatcher::stop() {
  // Set before the transfers are cut, so that a queued command does not begin its work after that.
  stopping_ = true;
  if (ctx_.state.client) ctx_.state.client->stop_transfers();
  pool_->wait_idle();
}

// When this returns false, `respond` has not been called. A task answers from a worker thread,
// possibly before this function returns.
bool Dispatcher::dispatch_command(const std::string& name, std::string_view args_json, Respond respond) {
  const Entry* e = find(name);
  if (!e) return false;
  if (stopping_) {
    respond(closing_reply());
    return true;
  }
  // Empty text counts as `{}`, so `load_index` without arguments reports the missing key `force`
  // and not a parse error.
  std::string_view raw = args_json.empty() ? std::string_view("{}") : args_json;
  auto args = json::parse(raw);
  if (!args) {
    respond(to_error_reply(AppError::msg(say("invalid args for command `{}`: {}", {name, whole(args.error().detail())}))));
    return true;
  }
  if (e->sync) {
    respond(run(ctx_, *e, *args));
    return true;
  }
  // The job owns the parsed arguments and the callback, because the caller's text may be gone by
  // the time a worker starts.
  pool_->submit([this, e, a = std::move(*args), respond = std::move(respond)]() mutable {
    Reply reply = stopping_ ? closing_reply() : run(ctx_, *e, a);
    try {
      respond(std::move(reply));
    } catch (...) {
      // The page may be gone; nobody else waits for this answer.
    }
  });
  return true;
}

}  // namespace tovik
