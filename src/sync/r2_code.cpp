/*
 * Converts between a mod list with zipped config files and the one base64 text that carries both,
 * entirely in memory. Building writes the YAML list into a fresh archive, copies the snapshot's
 * files in behind it, closes the archive and encodes the bytes it left. Parsing goes the other way
 * but unpacks only the list, and hands on the decoded archive for the config files. `CodeArchive`
 * owns the libzip handles while building: `add` is called per entry, then `finish` once. The YAML
 * itself is read and written by the functions of `r2_yaml.hpp`.
 */
#include "sync/r2_code.hpp"

#include <zip.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "core/text.hpp"
#include "core/util.hpp"
#include "install/zip_reader.hpp"
#include "thunderstore/names.hpp"

namespace tovik {
namespace {

constexpr Text kInvalidFormat{"Kod r2modman ma nieprawidłowy format", "The r2modman code has an invalid format"};
constexpr Text kNoModList{"W kodzie brakuje listy modów (export.r2x)", "The code has no mod list (export.r2x)"};
constexpr Text kUnreadableModList{"Nie udało się odczytać listy modów: {}", "Could not read the mod list: {}"};

// Every entry of a code carries this MS-DOS time and date (1980-01-01 00:00:00) and these
// attributes (a regular Unix file, 0644).
constexpr zip_uint16_t kDosTime = 0x0000;
// An MS-DOS date packs years since 1980, month and day as year << 9 | month << 5 | day, so 0 << 9
// | 1 << 5 | 1 = 0x21.
constexpr zip_uint16_t kDosDate = 0x0021;
// The upper 16 bits hold the Unix mode: 0x81A4 is octal 100644.
constexpr zip_uint32_t kFileAttributes = 0x81A40000u;
constexpr zip_int32_t kDeflateLevel = 6;

AppError archive_error(zip_t* za) { return zip_error_from_code(zip_error_code_zip(zip_get_error(za))); }

// Reads an entry to its end, so its CRC-32 is checked; more than `limit` bytes fail.
Result<std::string> read_whole(ZipEntry& entry, size_t limit, std::string_view what) {
  std::string out;
  char buf[65536];
  while (true) {
    auto n = entry.read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    // Tested before the append, so `out` never grows past `limit`: a text of exactly `limit` bytes
    // passes and one more byte fails.
    if (out.size() + *n > limit)
      return fail(AppError::io(fill("{} is larger than {} MiB", {what, std::to_string(limit >> 20)})));
    out.append(buf, *n);
  }
}

// A zip archive written into memory with the entry settings every code uses.
class CodeArchive {
 public:
  // A constructor cannot answer a Result, so a failed open is kept in `error_`; `za_` stays null,
  // and `add` and `finish` report the error from there.
  CodeArchive() {
    auto opened = open_zip_buffer({}, ZIP_TRUNCATE);
    if (!opened) {
      error_ = opened.error();
      return;
    }
    za_ = opened->archive;
    source_ = opened->source;
    zip_source_keep(source_);  // the bytes are read back after the archive is closed
  }
  // An archive that `finish` did not close is discarded, which drops the archive's own reference
  // to the source; the reference kept by the constructor is released separately. Both happen
  // before `data_` is destroyed, so libzip never holds pointers to freed texts.
  ~CodeArchive() {
    if (za_) zip_discard(za_);
    if (source_) zip_source_free(source_);
  }
  CodeArchive(const CodeArchive&) = delete;
  CodeArchive& operator=(const CodeArchive&) = delete;

  Status add(const std::string& name, std::string data) {
    // After a successful `finish` there is no archive and no stored error either, so a late `add`
    // gets the internal error.
    if (!za_) return fail(error_.value_or(zip_error_from_code(ZIP_ER_INTERNAL)));
    // A deque leaves its elements where they are when it grows. In a vector the strings would
    // move, and the pointer given to libzip for a short text held inside its string would dangle.
    const std::string& kept = data_.emplace_back(std::move(data));  // libzip reads it at close
    zip_source_t* s = zip_source_buffer(za_, kept.data(), kept.size(), 0);
    if (!s) return fail(archive_error(za_));
    // With the UTF-8 encoding given, libzip sets the language-encoding flag only for a name
    // that is not plain ASCII.
    zip_int64_t index = zip_file_add(za_, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    // The archive takes over the source only when the add succeeds; on failure it is still ours to
    // free.
    if (index < 0) {
      zip_source_free(s);
      return fail(archive_error(za_));
    }
    auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za_, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
        zip_file_set_dostime(za_, i, kDosTime, kDosDate, 0) != 0 ||
        zip_file_set_external_attributes(za_, i, 0, ZIP_OPSYS_UNIX, kFileAttributes) != 0)
      return fail(archive_error(za_));
    return {};
  }

  // Closing compresses all entries and writes them into `source_`, which is then opened again and
  // read back as the result.
  Result<std::string> finish() {
    if (!za_) return fail(error_.value_or(zip_error_from_code(ZIP_ER_INTERNAL)));
    if (zip_close(za_) != 0) return fail(archive_error(za_));
    // A successful close has freed the handle, so the destructor must not discard it again. After
    // a failed close the handle is still valid and stays set for the destructor.
    za_ = nullptr;
    zip_stat_t st;
    if (zip_source_stat(source_, &st) != 0 || zip_source_open(source_) != 0)
      return fail(zip_error_from_code(zip_error_code_zip(zip_source_error(source_))));
    std::string out(static_cast<size_t>(st.size), '\0');
    zip_int64_t n = zip_source_read(source_, out.data(), out.size());
    zip_source_close(source_);
    if (n < 0 || static_cast<uint64_t>(n) != st.size) return fail(AppError::io(std::string(zip_text::io)));
    return out;
  }

 private:
  zip_source_t* source_ = nullptr;
  zip_t* za_ = nullptr;
  std::optional<AppError> error_;
  std::deque<std::string> data_;
};

}  // namespace

Result<std::string> build_r2_code(std::string_view profile_name, const std::vector<R2Mod>& mods,
                                  std::string_view config_snapshot) {
  auto yaml = write_r2_export(R2Export{std::string(profile_name), mods});
  if (!yaml) return fail(yaml.error());
  CodeArchive out;
  if (auto ok = out.add(std::string(kR2ExportEntry), std::move(*yaml)); !ok) return fail(ok.error());

  auto snapshot = ZipArchive::open_bytes(config_snapshot);
  if (!snapshot) return fail(snapshot.error());
  for (uint64_t i = 0; i < snapshot->size(); ++i) {
    auto name = snapshot->name(i);
    if (!name) return fail(name.error());
    // Only files are copied; their paths imply the folders.
    if (name->ends_with('/') || name->ends_with('\\')) continue;
    auto entry = snapshot->open_entry(i);
    if (!entry) return fail(entry.error());
    // SIZE_MAX switches the limit off, as no size can exceed it.
    auto data = read_whole(*entry, SIZE_MAX, "a config file");
    if (!data) return fail(data.error());
    // The snapshot's names are relative to the config folder: "a/b.cfg" becomes
    // "BepInEx/config/a/b.cfg".
    if (auto ok = out.add(std::string(kR2ConfigPrefix) + *name, std::move(*data)); !ok) return fail(ok.error());
  }
  auto bytes = out.finish();
  if (!bytes) return fail(bytes.error());
  return std::string(kR2Header) + "\n" + base64_encode(*bytes);
}

Result<R2Code> parse_r2_code(std::string_view text) {
  if (text.size() > kMaxR2CodeBytes) return fail(AppError::msg(kInvalidFormat));
  // The header is optional: a text without it is taken as bare base64. White space is removed from
  // whatever remains, so a body wrapped over several lines decodes too.
  std::string_view body = trim(text);
  if (body.starts_with(kR2Header))
    body.remove_prefix(kR2Header.size());
  else
    body = text;
  auto bytes = base64_decode(remove_white_space(trim(body)));
  if (!bytes) return fail(AppError::msg(kInvalidFormat));

  auto archive = ZipArchive::open_bytes(*bytes);
  if (!archive) return fail(archive.error());
  std::optional<uint64_t> index;
  // The first entry with the exact name wins, wherever it stands; an entry whose name cannot be
  // read is passed over.
  for (uint64_t i = 0; i < archive->size() && !index; ++i) {
    auto name = archive->name(i);
    if (name && *name == kR2ExportEntry) index = i;
  }
  if (!index) return fail(AppError::msg(kNoModList));
  auto plain = archive->stored_or_deflated(*index);
  if (!plain || !*plain) return fail(AppError::msg(kNoModList));
  // This refuses an oversized list before unpacking it. The stated size is only the archive's
  // claim, so `read_whole` applies the same limit to the bytes that really come out.
  auto size = archive->stated_size(*index);
  if (size && *size > kMaxR2ExportBytes)
    return fail(AppError::io(fill("the mod list is larger than {} MiB", {std::to_string(kMaxR2ExportBytes >> 20)})));
  auto entry = archive->open_entry(*index);
  if (!entry) return fail(AppError::msg(kNoModList));
  auto yaml = read_whole(*entry, kMaxR2ExportBytes, "the mod list");
  if (!yaml) return fail(yaml.error());
  if (!is_valid_utf8(*yaml)) return fail(AppError::io("stream did not contain valid UTF-8"));

  auto record = read_r2_export(*yaml);
  if (!record) return fail(AppError::msg(kUnreadableModList, {whole(record.error())}));
  R2Code out;
  out.profileName = std::move(record->profileName);
  for (R2Mod& m : record->mods) {
    // An entry with an unusable name is dropped without an error, so one bad name does not cost
    // the rest of the list.
    if (!thunderstore::is_valid_full_name(m.name)) continue;
    ModEntry e;
    e.fullName = std::move(m.name);
    // The three numbers are joined again as text: 5, 4 and 2101 give "5.4.2101".
    e.version = fill("{}.{}.{}", {std::to_string(m.version.major), std::to_string(m.version.minor),
                                  std::to_string(m.version.patch)});
    e.enabled = m.enabled;
    out.mods.push_back(std::move(e));
  }
  // Moved out only now, after the last read through `archive`, which was opened on these bytes.
  out.archive = std::move(*bytes);
  return out;
}

// Reverses the joining in `parse_r2_code`: "5.4.2101" gives 5, 4 and 2101. Only name, version and
// switch are carried over; a custom record or flag is not.
std::optional<R2Mod> r2_mod_from_entry(const ModEntry& mod) {
  auto v = thunderstore::parse_version(mod.version);
  if (!v) return std::nullopt;
  return R2Mod{mod.fullName, R2Version{v->major, v->minor, v->patch}, mod.enabled};
}

}  // namespace tovik
