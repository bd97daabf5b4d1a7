// Starting a verified package as the installer, then ending the program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/confined.hpp"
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

constexpr std::string_view kFolderPrefix = "tovik-update-";
// A file in an update's folder from just before its installer is started.
constexpr const char* kStartedMarker = ".started";

// The system's temporary folder, where each installer gets a folder of its own.
std::filesystem::path update_parent() {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : tmp;
}

// Exactly the names mkdtemp gives an update's folder.
bool is_update_folder(std::string_view name) {
  if (!name.starts_with(kFolderPrefix)) return false;
  name.remove_prefix(kFolderPrefix.size());
  return name.size() == 6 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

}  // namespace

void remove_update_leftovers() {
  const std::filesystem::path parent = update_parent();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(parent, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename();
    if (!is_update_folder(name)) continue;
    (void)below::remove_unheld(parent, name, [](int fd) {
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return true;
      return ::fstatat(fd, kStartedMarker, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
    });
  }
}

void set_before_exit(std::function<void()> hook) {
  std::lock_guard lk(g_hook_mutex);
  g_before_exit = std::move(hook);
}

Outcome<void> install_and_exit(const Release& release, std::string_view bytes) {
  // mkdtemp makes the folder 0700: nobody else can swap the file before it starts. It stays
  // locked while this process lives, so no start-up of another copy takes it for a killed one's.
  const auto no_folder = [](int e) {
    return std::unexpected(fill("failed to create a temporary folder: {}", {system_reason(e)}));
  };
  std::string dir;
  UniqueFd held;
  for (int attempt = 0;; ++attempt) {
    dir = (update_parent() / (std::string(kFolderPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(dir.data())) return no_folder(errno);
    held = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (held.get() < 0) return no_folder(errno);
    if (lock_new_item(held.get())) break;
    if (attempt >= 3) return no_folder(ENOENT);
  }
  std::string name = installer_name(release.url);
  std::string path = dir + "/" + name;
  // Marked before the installer starts, as it may go on running from the folder once this
  // process has ended: no start-up removes it then.
  auto written = write_private(path, bytes);
  if (written) written = write_private(dir + "/" + kStartedMarker, "");
  if (!written) {
    // A partly written installer is never left behind.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return written;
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
