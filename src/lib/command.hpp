// What every command shares: its context and the reading of its named arguments.
//
// A command is `Result<std::string> fn(CommandContext&, const Args&)`: the success value is
// the answer's compact JSON text; an error is answered with its text (`AppError::text`).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/app_state.hpp"
#include "profile/profile.hpp"

namespace tovik {

struct CommandContext {
  AppState& state;
  PendingUpdate& pending;
};

// Named arguments of one call, read in the command's own order. Failures are the shell's
// English argument error "invalid args `key` for command `name`: reason".
class Args {
 public:
  Args(std::string command, json::Value object);

  [[nodiscard]] Result<std::string> text(const std::string& key) const;
  [[nodiscard]] Result<std::optional<std::string>> opt_text(const std::string& key) const;
  [[nodiscard]] Result<bool> boolean(const std::string& key) const;
  [[nodiscard]] Result<uint64_t> u64(const std::string& key) const;
  [[nodiscard]] Result<std::vector<std::string>> texts(const std::string& key) const;
  [[nodiscard]] Result<std::optional<std::vector<std::string>>> opt_texts(const std::string& key) const;
  // A required or optional object-like argument, for records with readers of their own
  // (`settings`, `server`). nullptr: absent or null (only when not required).
  [[nodiscard]] Result<const json::Value*> value(const std::string& key, bool required) const;

  [[nodiscard]] AppError invalid(const std::string& key, const std::string& reason) const;
  [[nodiscard]] const std::string& command() const { return command_; }

 private:
  std::string command_;
  json::Value object_;
};

using CommandFn = Result<std::string> (*)(CommandContext&, const Args&);

// The answer of a command that gives back a profile: the page's form of it.
[[nodiscard]] Result<std::string> profile_reply(Result<Profile> profile);

}  // namespace tovik
