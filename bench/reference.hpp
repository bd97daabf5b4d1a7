// The references the catalogue's figures are measured against: reading the file the plain
// way and a bare simdjson traversal of every field the index keeps; and the memory figures.
#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>

namespace tovik::bench {

// simdjson reads up to this many bytes past the end of a document.
inline constexpr size_t kPadding = 64;

struct PlainBuffer {
  std::unique_ptr<char[]> data;
  size_t size = 0;
};

// The whole file with `read` into a fresh heap buffer (zero padding after it).
[[nodiscard]] PlainBuffer read_plain(const std::filesystem::path& file);

// Visits and decodes every kept field of a package list; answers a checksum so that nothing
// is optimised away. `data` needs `kPadding` readable bytes after `size`.
[[nodiscard]] size_t bare_traverse(const char* data, size_t size);

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:"), -1 when it is not there.
[[nodiscard]] long status_kb(const char* field);

}  // namespace tovik::bench
