// A read-only zip archive opened from a file, with libzip's errors mapped to the
// zip reader's fixed texts. Entries stream through libzip; nothing is loaded whole.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

struct zip;
struct zip_file;

namespace tovik {

// The Zip error for a libzip error code (and the system error that came with it).
[[nodiscard]] AppError zip_error_from_code(int zip_code, int system_code = 0);

// Opens bytes held in memory as a zip archive (its end record and central directory; no
// entry data is read) and closes it again.
[[nodiscard]] Status check_zip_bytes(std::string_view bytes);

class ZipEntry {
 public:
  ZipEntry(ZipEntry&&) noexcept;
  ZipEntry& operator=(ZipEntry&&) noexcept;
  ~ZipEntry();

  // Reads up to `size` inflated bytes; 0 at the end. When the data ends, the CRC-32 of
  // all bytes read is compared with the archive's: a mismatch is the Io "Invalid checksum".
  [[nodiscard]] Result<size_t> read(char* buffer, size_t size);

 private:
  friend class ZipArchive;
  explicit ZipEntry(zip_file* file) : file_(file) {}
  zip_file* file_;
};

class ZipArchive {
 public:
  // Opening the file fails with Io, reading it as a zip archive with Zip.
  [[nodiscard]] static Result<ZipArchive> open(const std::filesystem::path& file);
  // Reads bytes held in memory, which must outlive the archive; not a zip archive: Zip.
  [[nodiscard]] static Result<ZipArchive> open_bytes(std::string_view bytes);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  [[nodiscard]] uint64_t size() const;
  // The entry's name as stored (CP437 names converted to UTF-8); Zip error when unreadable.
  [[nodiscard]] Result<std::string> name(uint64_t index) const;
  [[nodiscard]] Result<ZipEntry> open_entry(uint64_t index);
  // The inflated size the central directory claims for the entry (it may lie).
  [[nodiscard]] Result<uint64_t> stated_size(uint64_t index) const;
  // Whether the central directory names the entry's data plainly stored or deflated, not
  // encrypted: the forms every zip reader takes.
  [[nodiscard]] Result<bool> stored_or_deflated(uint64_t index) const;

 private:
  explicit ZipArchive(zip* archive) : archive_(archive) {}
  zip* archive_;
};

}  // namespace tovik
