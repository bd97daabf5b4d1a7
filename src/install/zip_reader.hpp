// A read-only zip archive opened from a file, with libzip's errors mapped to the
// zip reader's fixed texts. Entries stream through libzip; nothing is loaded whole.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

struct zip;
struct zip_file;
struct zip_source;

namespace tovik {

// The Zip error for a libzip error code (and the system error that came with it).
[[nodiscard]] AppError zip_error_from_code(int zip_code, int system_code = 0);

// A libzip archive opened with `flags` over a buffer source of `bytes` (used where they are,
// not copied), which the archive owns; failures are the Zip errors above.
struct ZipOverBuffer {
  zip* archive;
  zip_source* source;
};
[[nodiscard]] Result<ZipOverBuffer> open_zip_buffer(std::string_view bytes, int flags);

// Opens bytes held in memory as a zip archive (its end record and central directory; no
// entry data is read) and closes it again.
[[nodiscard]] Status check_zip_bytes(std::string_view bytes);

class ZipArchive;

// What one archive may unpack: checked from its directory before anything is written, and
// again while writing, since a directory can lie.
struct UnpackLimits {
  uint64_t entries;
  uint64_t bytes;  // inflated bytes of all entries together
};
// Package archives (Thunderstore packages, the BepInEx pack, custom ".zip" mods): far above
// any real package (an upload's size is a 32-bit number, under 4 GiB, texture and asset
// packs inflate a few times at most, and large asset mods hold a few thousand files), low
// enough that a zip bomb stops long before it fills the disk while the profile is locked.
inline constexpr UnpackLimits kPackageUnpackLimits{50'000, uint64_t{16} << 30};

// What is left of an archive's caps while it is unpacked; both refusals are Zip errors.
class UnpackBudget {
 public:
  explicit UnpackBudget(UnpackLimits limits) : limits_(limits), left_(limits.bytes) {}
  // Before anything is written: the number of entries and the sizes that the central
  // directory states.
  [[nodiscard]] Status check(const ZipArchive& archive) const;
  // Counts inflated bytes as they are read, whatever the archive stated.
  [[nodiscard]] Status take(uint64_t bytes);

 private:
  [[nodiscard]] AppError too_large() const;
  UnpackLimits limits_;
  uint64_t left_;
};

class ZipEntry {
 public:
  ZipEntry(ZipEntry&&) noexcept;
  ZipEntry& operator=(ZipEntry&&) noexcept;
  ~ZipEntry();

  // Reads up to `size` inflated bytes; 0 at the end. When the data ends, the CRC-32 of
  // all bytes read is compared with the archive's: a mismatch is the Io "Invalid checksum".
  [[nodiscard]] Result<size_t> read(char* buffer, size_t size);
  // Writes the rest of the entry to an open file in pieces of 8 KiB, counting them against
  // `budget`.
  [[nodiscard]] Status copy_to(int fd, UnpackBudget& budget);

 private:
  friend class ZipArchive;
  explicit ZipEntry(zip_file* file) : file_(file) {}
  zip_file* file_;
};

class ZipArchive {
 public:
  // Opening the file fails with Io, reading it as a zip archive with Zip.
  [[nodiscard]] static Result<ZipArchive> open(const std::filesystem::path& file);
  // The same for an open file, read from its start; the descriptor stays the caller's.
  [[nodiscard]] static Result<ZipArchive> open_fd(int fd);
  // Reads bytes held in memory, which must outlive the archive; not a zip archive: Zip.
  [[nodiscard]] static Result<ZipArchive> open_bytes(std::string_view bytes);
  // Whether the archive in `file` reads back whole: every entry opens and reads to its end
  // with its CRC-32 right, within `limits`. False when the archive's own bytes are at fault
  // (no archive, an entry damaged or cut short, more than the limits allow); an Io error
  // when reading failed for a reason of the system's, which says nothing of the bytes.
  // Reads every entry once: meant for an archive that has already failed.
  [[nodiscard]] static Result<bool> reads_whole(const std::filesystem::path& file, UnpackLimits limits);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  [[nodiscard]] uint64_t size() const;
  // The entry's name as UTF-8 (CP437 names converted, invalid sequences replaced by U+FFFD);
  // Zip error when unreadable.
  [[nodiscard]] Result<std::string> name(uint64_t index) const;
  [[nodiscard]] Result<ZipEntry> open_entry(uint64_t index);
  // Opens each entry in order and, unless it is a folder (a name that is empty or ends in a
  // separator), calls `f` with its name ("\\" turned into "/"); the first fault ends it.
  [[nodiscard]] Status each_file(const std::function<Status(std::string name, ZipEntry& entry)>& f);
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
