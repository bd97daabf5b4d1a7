// Starting another program (the game, Steam, an update's installer) without waiting for it.
//
// The program gets exactly the arguments given, never through a shell, the environment and
// the three standard streams of this process, default signal handling and an empty signal
// mask; every other descriptor is closed in the child. The child is reaped in the background
// when it ends, so it never lingers as a zombie, and nothing else watches it.
#pragma once
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tovik {

struct ProcessSpec {
  std::filesystem::path program;
  std::vector<std::string> args;  // after argv[0], which is the program as given
  // The child's working folder; without one it keeps this process's. A relative program or
  // folder is found from this process's folder either way.
  std::optional<std::filesystem::path> working_dir;
  // Look a bare name up in PATH (as `execvp` does); otherwise `program` is the file started.
  bool search_path = false;
};

// The child's process id once it has been started. A failure to start it (a missing or
// non-executable program, a working folder that cannot be entered) is the system error, so
// each caller words it in its own message.
[[nodiscard]] std::expected<pid_t, std::error_code> start_process(const ProcessSpec& spec);

// Whether `pid` is a running process of the same program file as this one (this process
// included): a process id given again to another program is none. When it cannot be told,
// as if it were.
[[nodiscard]] bool is_running_copy(pid_t pid);

}  // namespace tovik
