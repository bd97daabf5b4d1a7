/*
 * Forks a child that runs the function and sends its answer back through a pipe, while the parent
 * collects the text and then the exit state. A failed pipe or fork gives a ChildEnd with its
 * default values.
 */
#include "support/child.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "support/sandbox.hpp"

namespace tovik::test {

ChildEnd run_in_child(const std::function<std::string()>& fn, std::optional<uint64_t> file_limit) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::optional<FullDisk> full;
    if (file_limit) full.emplace(*file_limit);
    const std::string said = fn();
    for (size_t at = 0; at < said.size();) {
      const ssize_t n = ::write(pipe_fds[1], said.data() + at, said.size() - at);
      if (n <= 0) ::_exit(98);
      at += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  ChildEnd end;
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return end;
  }
  char buffer[4096];
  // Reading comes before waitpid, because a child with more text than the pipe holds would block
  // forever. End of file arrives only since the parent closed its own write end.
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    end.said.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) end.killed = WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) end.code = WEXITSTATUS(status);
  return end;
}

void kill_at_file_size(uint64_t bytes) {
  struct sigaction act {};
  // Unhandled, SIGXFSZ would end the process under its own number, and `killed` would stay false.
  act.sa_handler = [](int) { ::raise(SIGKILL); };
  ::sigaction(SIGXFSZ, &act, nullptr);
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

}  // namespace tovik::test
