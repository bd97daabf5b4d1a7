/*
 * Checks start_process against real child processes. A test writes a small recorder script into
 * its own sandbox, starts it, and waits for the record in which the script leaves the arguments
 * and the folder it saw. Start failures come back from the call itself as error codes, so those
 * cases need no waiting. Tests that change the test process, such as its folder or its signals,
 * put that back before they check the result.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "support/fake_program.hpp"
#include "support/sandbox.hpp"

using namespace tovik;
using namespace tovik::test;

namespace {

struct ProcessTest : ::testing::Test {
  // Declared first because the two paths below are built from it, and members are initialised in
  // the order of their declaration.
  Sandbox box;
  fs::path program = box / "bin" / "prog";
  fs::path record = box / "records" / "prog";
};

// Cuts from key up to the end of its line, so "SigBlk:\t00\nX" gives "SigBlk:\t00". On a last line
// without a line break substr stops at the end of the text; a missing key gives an empty string.
std::string status_line(const std::string& text, std::string_view key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return {};
  return text.substr(at, text.find('\n', at) - at);
}

}  // namespace

TEST_F(ProcessTest, EveryArgumentArrivesWholeInTheGivenFolder) {
  write_recorder(program, record);
  const fs::path dir = box / "a folder with 'single' and \"double\" quotes";
  fs::create_directories(dir);
  // Joined into one command line or passed through a shell, these would be split, expanded or,
  // like the empty one, lost.
  const std::vector<std::string> args = {"two words", "", "it's \"quoted\"", "$HOME;`id`|*", "line\nbreak", "-x"};
  auto pid = start_process({program, args, dir});
  ASSERT_TRUE(pid) << pid.error().message();
  auto rec = wait_for_record(record);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->args, args);
  EXPECT_EQ(rec->cwd, fs::canonical(dir));
}

// A relative program and working folder are both taken from this process's folder: the
// child's own folder must not change which program is started.
TEST_F(ProcessTest, RelativePathsAreTakenFromOurFolder) {
  write_recorder(program, record);
  fs::create_directories(box / "game");
  const fs::path ours = fs::current_path();
  fs::current_path(box.root());
  auto pid = start_process({fs::path("bin") / "prog", {"x"}, fs::path("game")});
  // The current folder belongs to the whole process, so it is restored before an ASSERT can leave
  // the test early.
  fs::current_path(ours);
  ASSERT_TRUE(pid) << pid.error().message();
  auto rec = wait_for_record(record);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->args, std::vector<std::string>{"x"});
  EXPECT_EQ(rec->cwd, fs::canonical(box / "game"));
}

TEST_F(ProcessTest, WithoutAFolderTheChildKeepsOurs) {
  write_recorder(program, record);
  ASSERT_TRUE(start_process({program, {}, std::nullopt}));
  auto rec = wait_for_record(record);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->args.empty());
  EXPECT_EQ(rec->cwd, fs::canonical(fs::current_path()));
}

TEST_F(ProcessTest, OnlyTheStandardDescriptorsAndCleanSignalsReachTheChild) {
  // An inheritable descriptor, an ignored SIGPIPE and a blocked SIGUSR1 in this process.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // dup2 gives a copy without close-on-exec, and the fixed number lets the script look for it by
  // name.
  ASSERT_EQ(::dup2(fd, 77), 77);
  ::close(fd);
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  // The script writes to a .part name and then renames it, so the wait below cannot find a
  // half-written file.
  write_recorder(program, record,
                 "if [ -e /proc/$$/fd/77 ]; then s=open; else s=closed; fi\n"
                 "{ echo $s; grep -E '^(SigIgn|SigBlk)' /proc/self/status; } > \"$out.info.part\"\n"
                 "mv \"$out.info.part\" \"$out.info\"");
  auto pid = start_process({program, {}, std::nullopt});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::close(77);
  ASSERT_TRUE(pid);
  const fs::path info = record.string() + ".info";
  ASSERT_TRUE(wait_for([&] { return fs::exists(info); }));
  const std::string text = box.read("records/prog.info");
  EXPECT_TRUE(text.starts_with("closed\n")) << text;
  // Bit n-1 stands for signal n. (glibc itself ignores its two internal signals, 32 and 33.)
  const uint64_t ignored = std::stoull(status_line(text, "SigIgn:").substr(8), nullptr, 16);
  // SIGPIPE is signal 13, so its bit is 12 and the mask 0x1000. Other ignored signals are let
  // through.
  EXPECT_EQ(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u) << text;
  EXPECT_EQ(status_line(text, "SigBlk:"), "SigBlk:\t0000000000000000");
}

TEST_F(ProcessTest, StartFailuresAreTheSystemErrors) {
  // A script without "#!" is not run through a shell.
  const fs::path marker = box / "marker";
  box.write("bin/no-shebang", "touch '" + marker.string() + "'\n");
  // With the execute bit set, the start fails on the file's format and not on its permissions.
  fs::permissions(box / "bin/no-shebang", fs::perms::owner_all);
  box.write("bin/not-executable", "#!/bin/sh\n");
  write_recorder(program, record);

  // In the folder case the program does exist, so the error can only come from the missing working
  // folder. The last case sets the fourth field, which asks for a search in PATH.
  struct Case {
    ProcessSpec spec;
    std::errc expected;
  } cases[] = {
      {{box / "bin" / "missing", {}, std::nullopt}, std::errc::no_such_file_or_directory},
      {{box / "bin" / "not-executable", {}, std::nullopt}, std::errc::permission_denied},
      {{box / "bin" / "no-shebang", {}, std::nullopt}, std::errc::executable_format_error},
      {{program, {}, box / "no such folder"}, std::errc::no_such_file_or_directory},
      {{"tovik-no-such-program-anywhere", {}, std::nullopt, true}, std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    auto pid = start_process(c.spec);
    ASSERT_FALSE(pid) << c.spec.program;
    EXPECT_EQ(pid.error(), std::make_error_code(c.expected)) << c.spec.program << ": " << pid.error().message();
  }
  // Neither script ran: a shell fallback would have made the marker.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(ProcessTest, AFinishedChildIsReaped) {
  write_recorder(program, record);
  auto pid = start_process({program, {}, std::nullopt});
  ASSERT_TRUE(pid);
  ASSERT_TRUE(wait_for_record(record));
  // Once reaped, the process is gone from /proc; a zombie would stay there.
  EXPECT_TRUE(wait_for([&] { return !fs::exists("/proc/" + std::to_string(*pid)); }));
}

TEST_F(ProcessTest, ABareNameIsLookedUpInPathOnlyWhenAsked) {
  ASSERT_TRUE(start_process({"true", {}, std::nullopt, true}));
  // Without the flag "true" is a plain relative path, and the current folder is expected to hold
  // no such file.
  auto direct = start_process({"true", {}, std::nullopt});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), std::make_error_code(std::errc::no_such_file_or_directory));
}
