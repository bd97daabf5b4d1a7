#include "core/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <thread>

extern char** environ;

namespace tovik {

namespace fs = std::filesystem;

namespace {

// Owns the spawn attributes for one call, so every exit path destroys them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool have_actions = false;
  bool have_attr = false;
  ~SpawnSetup() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
  }
};

int prepare(SpawnSetup& s, const ProcessSpec& spec) {
  if (int rc = posix_spawn_file_actions_init(&s.actions)) return rc;
  s.have_actions = true;
  if (spec.working_dir) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&s.actions, spec.working_dir->c_str())) return rc;
  }
  // Descriptors opened without close-on-exec (by us or a library) must not leak to the game.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) return rc;

  if (int rc = posix_spawnattr_init(&s.attr)) return rc;
  s.have_attr = true;
  // A signal this process ignores (SIGPIPE for its sockets) or blocks would otherwise stay
  // ignored or blocked in the child.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  if (int rc = posix_spawnattr_setsigdefault(&s.attr, &all)) return rc;
  if (int rc = posix_spawnattr_setsigmask(&s.attr, &none)) return rc;
  return posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child still runs; it stays a zombie once it ends.
  }
}

}  // namespace

std::expected<pid_t, std::error_code> start_process(const ProcessSpec& spec) {
  SpawnSetup setup;
  if (int rc = prepare(setup, spec)) return std::unexpected(std::error_code(rc, std::generic_category()));

  std::string program = spec.program.string();
  std::vector<std::string> args;
  args.reserve(spec.args.size() + 1);
  args.push_back(program);
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child enters its working folder before the exec, which would then look for a
  // relative program from there: it is the one relative to our folder that is meant.
  std::string file = program;
  const bool searched = spec.search_path && program.find('/') == std::string::npos;
  if (spec.working_dir && !searched && spec.program.is_relative()) {
    std::error_code ec;
    fs::path absolute = fs::absolute(spec.program, ec);
    if (ec) return std::unexpected(ec);
    file = absolute.string();
  }

  // glibc's posix_spawn reports a failed chdir or exec as its result, and never retries a
  // file without a "#!" line through /bin/sh.
  pid_t pid = 0;
  int rc = spec.search_path ? ::posix_spawnp(&pid, file.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
                            : ::posix_spawn(&pid, file.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  reap_in_background(pid);
  return pid;
}

bool is_running_copy(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  struct stat mine {};
  if (::stat("/proc/self/exe", &mine) != 0) return true;
  // Another user's process, or one that has ended meanwhile, shows no program file here.
  struct stat theirs {};
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &theirs) != 0) return false;
  return theirs.st_dev == mine.st_dev && theirs.st_ino == mine.st_ino;
}

}  // namespace tovik
