// Runs a piece of a test in a forked child process, for what a test process cannot do to
// itself: a file-size limit that makes every write past it fail (a full disk without
// privileges), or a kill in the middle of an operation.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tovik::test {

struct ChildEnd {
  bool killed = false;  // ended by SIGKILL
  int code = -1;        // the exit code when it exited
  std::string said;     // what `fn` answered, when it returned
};

// Runs `fn` in a child; with `file_limit`, no file it writes grows past that many bytes
// (writes fail with EFBIG). The child ends without running destructors of the parent's objects.
ChildEnd run_in_child(const std::function<std::string()>& fn, std::optional<uint64_t> file_limit = {});

// Called in a child: the first write that would make any file longer than `bytes` kills the
// process with SIGKILL, so a test stops an operation in the middle of writing a file.
void kill_at_file_size(uint64_t bytes);

}  // namespace tovik::test
