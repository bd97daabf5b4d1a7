/*
 * Loads a package list into memory, walks it with simdjson's on-demand parser and reads memory
 * figures from /proc. A buffer from `read_plain` can go straight to `bare_traverse`, since its
 * allocation already has the `kPadding` extra bytes that the parser is told it may read. The
 * functions share no state.
 */
#include "reference.hpp"

#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace tovik::bench {

PlainBuffer read_plain(const std::filesystem::path& file) {
  PlainBuffer out;
  out.size = std::filesystem::file_size(file);
  out.data.reset(new char[out.size + kPadding]);
  std::memset(out.data.get() + out.size, 0, kPadding);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  size_t done = 0;
  while (fd >= 0 && done < out.size) {
    // One read may return fewer bytes than asked, so each continues at `done`.
    ssize_t n = ::read(fd, out.data.get() + done, out.size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  // The size becomes what was actually read, so a failed open gives 0.
  out.size = done;
  return out;
}

size_t bare_traverse(const char* data, size_t size) {
  namespace od = simdjson::ondemand;
  od::parser parser;
  od::document doc = parser.iterate(data, size, size + kPadding);
  size_t sum = 0;
  for (od::object pkg : doc.get_array()) {
    for (auto field : pkg) {
      std::string_view key = field.unescaped_key();
      // On-demand values are decoded only when asked for, so keys matching no branch are skipped
      // undecoded.
      od::value v = field.value();
      if (key == "name" || key == "full_name" || key == "owner" || key == "package_url" || key == "date_updated") {
        sum += std::string_view(v.get_string()).size();
      } else if (key == "rating_score") {
        sum += static_cast<size_t>(int64_t(v.get_int64()));
      } else if (key == "is_pinned" || key == "is_deprecated" || key == "has_nsfw_content") {
        sum += bool(v.get_bool());
      } else if (key == "categories") {
        for (std::string_view c : v.get_array()) sum += c.size();
      } else if (key == "versions") {
        bool first = true;
        for (od::object ver : v.get_array()) {
          for (auto vf : ver) {
            std::string_view vk = vf.unescaped_key();
            od::value vv = vf.value();
            // With three versions, three download URLs count but only the first version's
            // description.
            if (vk == "version_number" || vk == "download_url" || (first && (vk == "description" || vk == "icon"))) {
              sum += std::string_view(vv.get_string()).size();
            } else if (vk == "dependencies") {
              for (std::string_view d : vv.get_array()) sum += d.size();
            } else if (vk == "downloads" || vk == "file_size") {
              sum += uint64_t(vv.get_uint64());
            }
          }
          // Cleared after the whole object, so key order within a version doesn't matter.
          first = false;
        }
      }
    }
  }
  return sum;
}

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // `stol` skips the blanks and stops at the unit: "VmRSS:   1234 kB" gives 1234.
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

}  // namespace tovik::bench
