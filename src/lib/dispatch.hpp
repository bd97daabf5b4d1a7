// The one entry point for the page's commands, shared by every transport and the tests.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/command.hpp"

namespace tovik {

struct Reply {
  bool ok = false;
  std::string json;  // the answer's JSON value, or the error text as a JSON string
};
using Respond = std::function<void(Reply)>;

class TaskPool;

class Dispatcher {
 public:
  Dispatcher(AppState& state, PendingUpdate& pending);
  ~Dispatcher();  // stops

  // Ends at a safe point, from any thread but a task's: every command from now on is refused
  // (a task that has not begun included), the transfers of the shared HTTP client are cut
  // short, so a running command fails as on a broken download and its failure path undoes
  // and saves, and the tasks under way are waited for.
  void stop();

  // Runs a synchronous command before returning, or starts a task that answers later.
  // Returns false for a name that is none of the commands; the caller then answers
  // "Command {} not found" (`not_found_reply`). `args_json` is the raw argument text.
  bool dispatch_command(const std::string& name, std::string_view args_json, Respond respond);

  static Reply not_found_reply(std::string_view name);
  [[nodiscard]] static bool is_synchronous(std::string_view name);

 private:
  CommandContext ctx_;
  std::unique_ptr<TaskPool> pool_;
  std::atomic<bool> stopping_ = false;
};

// Wraps an error as the command's answer.
Reply to_error_reply(const AppError& e);

}  // namespace tovik
