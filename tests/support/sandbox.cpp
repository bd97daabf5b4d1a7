/*
 * Gives tests a private folder and temporary changes to process-wide state, each undone by a
 * destructor: the secret key file, the file size limit and the language flag. Because that state
 * belongs to the whole process, overlapping scopes must end in reverse order for the old values to
 * come back. The free functions read fixtures, poll for a condition and turn a folder tree into
 * plain values that tests can compare.
 */
#include "support/sandbox.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/error.hpp"
#include "core/util.hpp"
#include "profile/secrets.hpp"

namespace tovik::test {

Sandbox::Sandbox() {
  std::string tmpl = (fs::temp_directory_path() / "tovik-test-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  if (!made) std::abort();
  root_ = made;
  // Saved before the switch so the destructor can put back whatever was set, including an outer
  // sandbox's file.
  old_key_file_ = secrets::key_file();
  secrets::set_key_file(root_ / "config" / "tovik" / "secrets.key");
}

Sandbox::~Sandbox() {
  secrets::set_key_file(old_key_file_);
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removing.
  for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Runs before the iterator steps into the folder, so its contents can then be listed and
    // removed. Links are skipped because changing permissions would follow them to their target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root_, ec);
}

// `rel` must be relative: joining an absolute path would replace the root and write outside the
// sandbox.
fs::path Sandbox::write(std::string_view rel, std::string_view content) const {
  fs::path p = root_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

// A missing file reads as an empty string, the same as an empty one.
std::string Sandbox::read(std::string_view rel) const {
  std::ifstream in(root_ / rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string fixture(const std::string& rel) {
  std::ifstream in(std::string(TOVIK_TEST_DATA) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so the predicate runs at least once even with a zero
  // timeout and a change during the final sleep still counts.
  return predicate();
}

FullDisk::FullDisk(unsigned long bytes) {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  old_limit_ = limit.rlim_cur;
  // Must precede the lower limit: by default SIGXFSZ ends the process at the first write past it.
  old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit changes, which is why an unprivileged process can raise it again in the
  // destructor.
  limit.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::abort();
}

FullDisk::~FullDisk() {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  // The limit goes back before the handler, so no write meets the low limit with the signal
  // active.
  limit.rlim_cur = old_limit_;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, old_handler_);
}

std::map<std::string, std::string> tree_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    // Tested first because is_directory follows links and would report a link to a folder as a
    // folder.
    if (it->is_symlink()) {
      out[rel] = "<link>";
    } else if (it->is_directory()) {
      out[rel] = "<folder>";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      std::string content(std::istreambuf_iterator<char>(in), {});
      // Up to 64 bytes appear as they are; a file of 65 becomes "65 bytes " and its SHA-256, which
      // keeps a failed comparison readable.
      out[rel] = content.size() <= 64 ? content : std::to_string(content.size()) + " bytes " + sha256_hex(content);
    }
  }
  return out;
}

std::vector<std::string> files_ending_in(const fs::path& root, const std::vector<std::string>& suffixes) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const auto& suffix : suffixes) {
      if (name.ends_with(suffix)) {
        out.push_back(fs::relative(it->path(), root).string());
        // A name matching several suffixes is listed once. The order is that of the directory
        // walk, which is unspecified, so sort before comparing with a fixed list.
        break;
      }
    }
  }
  return out;
}

LanguageScope::LanguageScope(bool english) : old_(tovik::english()) { set_english(english); }
LanguageScope::~LanguageScope() { set_english(old_); }

}  // namespace tovik::test
