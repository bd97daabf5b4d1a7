// A temporary folder made for one test and removed after it, and a poll-until helper.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::test {

namespace fs = std::filesystem;

// Also points the secret key file into itself while it lives, so no test touches the
// user's config folder.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  [[nodiscard]] const fs::path& root() const { return root_; }
  fs::path operator/(std::string_view rel) const { return root_ / rel; }
  // Writes a file below the root, making its folders.
  fs::path write(std::string_view rel, std::string_view content) const;
  [[nodiscard]] std::string read(std::string_view rel) const;

 private:
  fs::path root_;
  fs::path old_key_file_;
};

// A file under tests/data.
std::string fixture(const std::string& rel);

bool wait_for(const std::function<bool()>& predicate,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A full disk while it lives: no file of this process may grow past `bytes`, and a write
// beyond that fails with EFBIG (SIGXFSZ ignored) as a write to a full disk fails.
class FullDisk {
 public:
  explicit FullDisk(unsigned long bytes = 16);
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  unsigned long old_limit_;
  void (*old_handler_)(int);
};

// Every item below `dir`, relative with "/": folders as "<folder>", links as "<link>", files
// with their content (a long one as its size and digest). Two of them compare whole trees.
std::map<std::string, std::string> tree_below(const fs::path& dir);

// Every file and folder below `root` whose name ends in one of `suffixes`, relative to it.
std::vector<std::string> files_ending_in(const fs::path& root, const std::vector<std::string>& suffixes);

// Sets the language flag for one scope and puts the old value back.
class LanguageScope {
 public:
  explicit LanguageScope(bool english);
  ~LanguageScope();

 private:
  bool old_;
};

}  // namespace tovik::test
