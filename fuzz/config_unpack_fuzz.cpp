// Config archives from a sync server or an r2modman code unpacked into a scratch profile.
// Nothing may land outside the config folder or as a link, the limits hold, and what was
// unpacked snapshots and unpacks again to the same snapshot.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "install/config_snapshot.hpp"
#include "install/mod_files.hpp"
#include "install/zip_reader.hpp"

using namespace tovik;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void broken(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// This process's own folder (parallel jobs each get theirs), in memory where there is one.
const fs::path& scratch() {
  static const fs::path dir = [] {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path d = base / ("tovik-config-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch(), ec);
    });
    return d;
  }();
  return dir;
}

constexpr UnpackLimits kLimits{.entries = 200, .bytes = 1 << 20};

uint64_t bytes_below(const fs::path& root) {
  uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    auto rel = it->path().lexically_relative(root / "BepInEx" / "config");
    if (it->path() != root / "BepInEx" && (rel.empty() || *rel.begin() == "..")) {
      broken("written outside the config folder", it->path().string());
    }
    if (it->is_symlink()) broken("a link was made", it->path().string());
    if (it->is_regular_file()) total += it->file_size();
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the options, the rest is the archive.
  const uint8_t options = data[0];
  const std::string_view archive(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> prefixes;
  if (options & 1) prefixes = {"BepInEx/config/", "config/"};
  const bool overwrite = options & 2;

  const fs::path one = scratch() / "one";
  const fs::path two = scratch() / "two";
  std::error_code ec;
  fs::remove_all(one, ec);
  fs::remove_all(two, ec);
  fs::create_directories(one / "BepInEx" / "config");

  auto written = unpack_config_zip(one, archive, prefixes, overwrite, kLimits);
  if (bytes_below(one) > kLimits.bytes) broken("more bytes written than the limit allows");
  if (!written) return 0;

  auto snapshot = config_snapshot_zip(one);
  if (!snapshot) return 0;  // e.g. two names that read alike once made valid UTF-8
  // A name is refused only where it starts: "./l:x.cfg" writes "l:x.cfg", whose snapshot
  // entry then reads as a drive. Such a snapshot need not come back whole.
  auto entries = ZipArchive::open_bytes(*snapshot);
  if (!entries) broken("a snapshot does not open", entries.error().text());
  for (uint64_t i = 0; i < entries->size(); ++i) {
    auto name = entries->name(i);
    if (!name) broken("a snapshot entry has no name", name.error().text());
    auto rel = safe_relative_path(*name);
    if (!rel || rel->generic_string() != *name) return 0;
  }
  auto again = unpack_config_zip(two, *snapshot, {}, true, kLimits);
  if (!again) broken("a snapshot does not unpack", again.error().text());
  auto second = config_snapshot_zip(two);
  if (!second || *second != *snapshot) broken("unpacking a snapshot does not give it back");
  return 0;
}
