/*
 * Opens zip archives from a path, a descriptor or memory and streams their entries out through
 * libzip, turning its error codes into the program's own errors. The open functions each end in an
 * archive object that owns the libzip handle, and entries opened from it read through that handle,
 * so they must be used while it lives. Limits work in two steps: the budget's check adds up what
 * the directory states, then its take counts what really inflates. Extraction should run the check
 * first and then pass one budget through every copy, so that the cap covers the archive as a
 * whole. The whole-archive test works on raw libzip codes, because it must tell a failing system
 * from damaged bytes.
 */
#include "install/zip_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "core/confined.hpp"
#include "core/text.hpp"

namespace tovik {

namespace {

std::string libzip_text(int zip_code) {
  zip_error_t e;
  zip_error_init_with_code(&e, zip_code);
  // The text is copied into a string because libzip's pointer may belong to the error object,
  // which the next call releases.
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

// Success only means that the entry was found. Each field counts only when its bit in `valid` is
// set, so callers test the bit before they use the value.
Result<zip_stat_t> stat_entry(zip_t* archive, uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0) {
    return fail(zip_error_from_code(zip_error_code_zip(zip_get_error(archive))));
  }
  return st;
}

// A failure of the system under the reader (a read, a seek, memory), not of the bytes read.
bool system_fault(int zip_code) {
  switch (zip_code) {
    case ZIP_ER_READ:
    case ZIP_ER_WRITE:
    case ZIP_ER_SEEK:
    case ZIP_ER_OPEN:
    case ZIP_ER_CLOSE:
    case ZIP_ER_TMPOPEN:
    case ZIP_ER_MEMORY:
      return true;
    default:
      return false;
  }
}

}  // namespace

AppError zip_error_from_code(int zip_code, int /*system_code*/) {
  // System faults are taken out first and get one fixed text without libzip's detail, so the
  // switch below sees only the other codes. ZIP_ER_NOZIP, for one, falls to the default and
  // becomes the invalid prefix plus libzip's wording.
  if (system_fault(zip_code)) return AppError::zip(std::string(zip_text::io));
  switch (zip_code) {
    case ZIP_ER_NOENT:
      return AppError::zip(std::string(zip_text::file_not_found));
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return AppError::zip(std::string(zip_text::invalid_password));
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_OPNOTSUPP:
      return AppError::zip(std::string(zip_text::unsupported_prefix) + libzip_text(zip_code));
    default:
      return AppError::zip(std::string(zip_text::invalid_prefix) + libzip_text(zip_code));
  }
}

Result<ZipOverBuffer> open_zip_buffer(std::string_view bytes, int flags) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the bytes: they stay the caller's and must outlive the archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    AppError e = zip_error_from_code(zip_error_code_zip(&error));
    zip_error_fini(&error);
    return fail(e);
  }
  zip_t* za = zip_open_from_source(source, flags, &error);
  if (!za) {
    AppError e = zip_error_from_code(zip_error_code_zip(&error));
    // Opening takes over the source only on success, so a failed open has to free it here. After a
    // success the archive frees it, and freeing it separately would be a double free.
    zip_source_free(source);
    zip_error_fini(&error);
    return fail(e);
  }
  zip_error_fini(&error);
  return ZipOverBuffer{za, source};
}

Status check_zip_bytes(std::string_view bytes) {
  auto archive = ZipArchive::open_bytes(bytes);
  if (!archive) return fail(archive.error());
  return {};
}

ZipEntry::ZipEntry(ZipEntry&& o) noexcept : file_(std::exchange(o.file_, nullptr)) {}
ZipEntry& ZipEntry::operator=(ZipEntry&& o) noexcept {
  if (this != &o) {
    // The entry held so far is closed before the other's handle is taken over, else it would leak.
    // The moved-from entry is left null, which its destructor skips.
    if (file_) zip_fclose(file_);
    file_ = std::exchange(o.file_, nullptr);
  }
  return *this;
}
ZipEntry::~ZipEntry() {
  if (file_) zip_fclose(file_);
}

Result<size_t> ZipEntry::read(char* buffer, size_t size) {
  zip_int64_t n = zip_fread(file_, buffer, size);
  // A count of 0 is passed on as the end of the data, so callers must ask for at least one byte to
  // tell the two apart.
  if (n >= 0) return static_cast<size_t>(n);
  zip_error_t* e = zip_file_get_error(file_);
  if (zip_error_code_zip(e) == ZIP_ER_CRC) return fail(AppError::io("Invalid checksum"));
  return fail(AppError::io(zip_error_strerror(e)));
}

// The checksum is only judged at the end of the data, so on a mismatch the bytes are already in
// the file, and a failed copy leaves a partial or wrong file for the caller to discard.
Status ZipEntry::copy_to(int fd, UnpackBudget& budget) {
  char buffer[8192];
  for (;;) {
    auto n = read(buffer, sizeof buffer);
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    // Counted before the write, so the piece that would pass the cap does not reach the disk.
    if (auto ok = budget.take(*n); !ok) return ok;
    if (auto ok = write_all(fd, std::string_view(buffer, *n)); !ok) return ok;
  }
}

Result<bool> ZipArchive::reads_whole(const std::filesystem::path& file, UnpackLimits limits) {
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(AppError::io(std::error_code(errno, std::generic_category())));
  // The first fault decides: one of the system's is an error, any other one the bytes'.
  const auto judged = [](zip_error_t* e) -> Result<bool> {
    // A system fault becomes an error and any other code the answer false. The text is copied
    // here, so the callers may release the error's owner afterwards.
    if (system_fault(zip_error_code_zip(e))) return fail(AppError::io(zip_error_strerror(e)));
    return false;
  };
  int err = 0;
  zip_t* za = zip_fdopen(fd, ZIP_RDONLY, &err);
  if (!za) {
    ::close(fd);
    zip_error_t e;
    zip_error_init_with_code(&e, err);
    Result<bool> verdict = judged(&e);
    zip_error_fini(&e);
    return verdict;
  }
  // Owns the handle from here on, so each return below closes the archive. Entries opened from the
  // raw pointer are still closed by hand, before that happens.
  const ZipArchive archive(za);
  UnpackBudget budget(limits);
  if (!budget.check(archive)) return false;
  std::vector<char> buffer(1 << 16);
  for (uint64_t i = 0; i < archive.size(); ++i) {
    zip_file_t* entry = zip_fopen_index(za, i, 0);
    if (!entry) return judged(zip_get_error(za));
    for (;;) {
      const zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
      if (n < 0) {
        // Judged before the close, as the error lives inside the entry.
        Result<bool> verdict = judged(zip_file_get_error(entry));
        zip_fclose(entry);
        return verdict;
      }
      // libzip compares the CRC-32 on reaching the end, so a 0 here also means that the checksum
      // matched.
      if (n == 0) break;
      if (!budget.take(static_cast<uint64_t>(n))) {
        zip_fclose(entry);
        return false;
      }
    }
    zip_fclose(entry);
  }
  return true;
}

Result<ZipArchive> ZipArchive::open(const std::filesystem::path& file) {
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(AppError::io(std::error_code(errno, std::generic_category())));
  UniqueFd opened(fd);
  return open_fd(opened.get());
}

Result<ZipArchive> ZipArchive::open_fd(int fd) {
  struct stat st {};
  // A folder can be opened read-only without an error, so it is caught here and reported as Io
  // instead of as a bad archive.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    return fail(AppError::io(std::make_error_code(std::errc::is_a_directory)));
  }
  // libzip owns the descriptor it is given and reads the archive from the file's start.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return fail(AppError::io(std::error_code(errno, std::generic_category())));
  int err = 0;
  zip_t* za = zip_fdopen(own, ZIP_RDONLY, &err);
  if (!za) {
    ::close(own);
    return fail(zip_error_from_code(err));
  }
  return ZipArchive(za);
}

Result<ZipArchive> ZipArchive::open_bytes(std::string_view bytes) {
  // Empty input is settled before libzip sees it and gets the error of bytes that are no zip
  // archive.
  if (bytes.empty()) return fail(zip_error_from_code(ZIP_ER_NOZIP));
  auto opened = open_zip_buffer(bytes, ZIP_RDONLY);
  if (!opened) return fail(opened.error());
  return ZipArchive(opened->archive);
}

ZipArchive::ZipArchive(ZipArchive&& o) noexcept : archive_(std::exchange(o.archive_, nullptr)) {}
ZipArchive& ZipArchive::operator=(ZipArchive&& o) noexcept {
  if (this != &o) {
    // Discarding closes the archive without writing anything back, and frees the source under it.
    if (archive_) zip_discard(archive_);
    archive_ = std::exchange(o.archive_, nullptr);
  }
  return *this;
}
ZipArchive::~ZipArchive() {
  if (archive_) zip_discard(archive_);
}

uint64_t ZipArchive::size() const {
  zip_int64_t n = zip_get_num_entries(archive_, 0);
  // libzip answers -1 for a null archive, so a moved-from one counts as empty.
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

Result<std::string> ZipArchive::name(uint64_t index) const {
  const char* n = zip_get_name(archive_, index, ZIP_FL_ENC_GUESS);
  if (!n) return fail(zip_error_from_code(zip_error_code_zip(zip_get_error(archive_))));
  // libzip passes a name through when its bytes merely look like UTF-8 (overlong forms,
  // surrogates); such a name would become a file name no snapshot can give back.
  return utf8_lossy(n);
}

Result<uint64_t> ZipArchive::stated_size(uint64_t index) const {
  auto st = stat_entry(archive_, index);
  if (!st) return fail(st.error());
  // A missing size is an error, not 0, as a 0 would let the entry pass the budget's check
  // uncounted.
  if (!(st->valid & ZIP_STAT_SIZE)) return fail(zip_error_from_code(ZIP_ER_INCONS));
  return static_cast<uint64_t>(st->size);
}

Result<bool> ZipArchive::stored_or_deflated(uint64_t index) const {
  auto st = stat_entry(archive_, index);
  if (!st) return fail(st.error());
  // A field the directory lacks makes the answer false, not an error. A deflated but encrypted
  // entry is false too.
  const bool method =
      (st->valid & ZIP_STAT_COMP_METHOD) && (st->comp_method == ZIP_CM_STORE || st->comp_method == ZIP_CM_DEFLATE);
  const bool plain = (st->valid & ZIP_STAT_ENCRYPTION_METHOD) && st->encryption_method == ZIP_EM_NONE;
  return method && plain;
}

AppError UnpackBudget::too_large() const {
  return AppError::zip(fill("archive unpacks to more than {} bytes", {std::to_string(limits_.bytes)}));
}

Status UnpackBudget::check(const ZipArchive& archive) const {
  const uint64_t count = archive.size();
  if (count > limits_.entries) {
    return fail(AppError::zip(fill("archive holds more than {} entries", {std::to_string(limits_.entries)})));
  }
  uint64_t stated = 0;
  for (uint64_t i = 0; i < count; ++i) {
    auto size = archive.stated_size(i);
    if (!size) return fail(size.error());
    // Compared by subtraction because a sum of stated sizes could wrap. `stated` never exceeds the
    // cap, so the difference cannot go below zero: with a cap of 100 and 60 stated, a size of 50
    // is refused, since 50 > 40.
    if (*size > limits_.bytes - stated) return fail(too_large());
    stated += *size;
  }
  return {};
}

Status UnpackBudget::take(uint64_t bytes) {
  // A refused amount is not deducted, and `left_` cannot wrap below zero.
  if (bytes > left_) return fail(too_large());
  left_ -= bytes;
  return {};
}

Result<ZipEntry> ZipArchive::open_entry(uint64_t index) {
  zip_file_t* f = zip_fopen_index(archive_, index, 0);
  if (!f) return fail(zip_error_from_code(zip_error_code_zip(zip_get_error(archive_))));
  return ZipEntry(f);
}

Status ZipArchive::each_file(const std::function<Status(std::string name, ZipEntry& entry)>& f) {
  const uint64_t count = size();
  for (uint64_t i = 0; i < count; ++i) {
    auto name = this->name(i);
    if (!name) return fail(name.error());
    // Opened before the folder test below, so a folder entry that cannot be opened ends the walk
    // as well.
    auto entry = open_entry(i);
    if (!entry) return fail(entry.error());
    // Tested before the separators are turned, hence both kinds: "plugins\" is skipped as a
    // folder, while "plugins\a.dll" reaches `f` as "plugins/a.dll".
    if (name->empty() || name->back() == '/' || name->back() == '\\') continue;
    std::replace(name->begin(), name->end(), '\\', '/');
    // The entry is closed when this round ends, so `f` must finish reading within the call and
    // keep no reference to it.
    if (auto ok = f(std::move(*name), *entry); !ok) return ok;
  }
  return {};
}

}  // namespace tovik
