// Builds zip archives byte by byte, including the ones a careful writer refuses to make:
// backslash, absolute, drive and "../" names, repeated names, wrong CRCs, symlink entries.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovik::test {

struct ZipItem {
  std::string name{};
  std::string data{};
  bool deflate = true;
  std::optional<uint32_t> crc{};          // stored CRC-32 when it should not match the data
  std::optional<uint32_t> stated_size{};  // inflated size the headers claim, when it should lie
  std::optional<uint32_t> cut_to{};       // compressed size the headers claim: the entry cut short
  uint8_t made_by_os = 3;                 // 3 = Unix
  uint32_t external = 0100644u << 16;
};

class ZipWriter {
 public:
  ZipWriter& add(std::string name, std::string data);
  ZipWriter& add_dir(std::string name);
  ZipWriter& add_symlink(std::string name, std::string target);
  ZipWriter& add_bad_crc(std::string name, std::string data);
  ZipWriter& add(ZipItem item);

  [[nodiscard]] std::string bytes() const;
  // Writes the archive (making its folder) and answers the path.
  std::filesystem::path save(const std::filesystem::path& path) const;

 private:
  std::vector<ZipItem> items_;
};

}  // namespace tovik::test
