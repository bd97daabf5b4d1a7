// Starting a verified package as the installer, then ending the program.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/error.hpp"
#include "core/process.hpp"
#include "updater/config.hpp"
#include "updater/updater.hpp"

namespace tovik::updater {

namespace {

std::mutex g_hook_mutex;
std::function<void()> g_before_exit;

std::string system_reason(int err) { return std::string(std::strerror(err)); }

bool ends_with_nocase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// The package's own file name from its address when it is a plain, safe one; the installer
// kind follows from it.
std::string installer_name(std::string_view url) {
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  std::string_view name = path.substr(path.find_last_of('/') + 1);
  bool safe = !name.empty() && name.size() <= 100 && name.front() != '.' &&
              name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
                  std::string_view::npos;
  if (safe && (ends_with_nocase(name, ".exe") || ends_with_nocase(name, ".msi"))) return std::string(name);
  return "tovik-setup.exe";
}

Outcome<void> write_private(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) return std::unexpected(fill("failed to write the installer: {}", {system_reason(errno)}));
  int err = 0;
  size_t off = 0;
  while (off < bytes.size() && err == 0) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    off += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // Closed on every path; after EINTR the descriptor is gone all the same.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) return std::unexpected(fill("failed to write the installer: {}", {system_reason(err)}));
  return {};
}

}  // namespace

void set_before_exit(std::function<void()> hook) {
  std::lock_guard lk(g_hook_mutex);
  g_before_exit = std::move(hook);
}

Outcome<void> install_and_exit(const Release& release, std::string_view bytes) {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // mkdtemp makes the folder 0700: nobody else can swap the file before it starts.
  std::string dir = (tmp / "tovik-update-XXXXXX").string();
  if (!::mkdtemp(dir.data()))
    return std::unexpected(fill("failed to create a temporary folder: {}", {system_reason(errno)}));
  std::string name = installer_name(release.url);
  std::string path = dir + "/" + name;
  if (auto w = write_private(path, bytes); !w) {
    // A partly written installer is never left behind.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return w;
  }

  // Passive mode: the installer shows its progress and asks nothing. No shell is involved.
  ProcessSpec spec;
  if (ends_with_nocase(name, ".msi")) {
    spec.program = "msiexec";
    spec.search_path = true;
    spec.args = {"/i", path, "/passive"};
  } else {
    spec.program = path;
    spec.args = {"/P"};
  }
  static_assert(kInstallMode == "passive");
  if (auto started = start_process(spec); !started) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return std::unexpected(fill("failed to start the installer: {}", {system_reason(started.error().value())}));
  }

  std::function<void()> hook;
  {
    std::lock_guard lk(g_hook_mutex);
    hook = g_before_exit;
  }
  if (hook) hook();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace tovik::updater
