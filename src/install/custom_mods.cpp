#include "install/custom_mods.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <vector>

#include "core/confined.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "install/install.hpp"
#include "install/mod_files.hpp"
#include "install/mod_ops.hpp"
#include "install/zip_reader.hpp"
#include "profile/custom_file.hpp"
#include "thunderstore/cache.hpp"
#include "thunderstore/names.hpp"

namespace tovik {

namespace fs = std::filesystem;
namespace ts = thunderstore;

namespace {

constexpr Text kInvalidPath{"Nieprawidłowa ścieżka pliku", "Invalid file path"};
constexpr Text kCannotOpen{"Nie mogę otworzyć tego pliku", "Can't open this file"};
constexpr Text kTooLarge{"Plik jest większy niż 50 MB", "The file is larger than 50 MB"};
constexpr Text kNotAZip{"To nie jest poprawny plik .zip", "This is not a valid .zip file"};
constexpr Text kEnterName{"Podaj nazwę moda (litery lub cyfry)", "Enter a mod name (letters or digits)"};
constexpr Text kOwnersName{"Mod o tej nazwie ustala właściciel profilu - wybierz inną nazwę.",
                           "The profile owner manages a mod with this name - pick another name."};
constexpr Text kAlreadyAdded{"Ten plik jest już dodany", "This file is already added"};
constexpr Text kLastVersion{
    "Ten mod ma już najwyższy możliwy numer wersji - dodaj plik pod inną nazwą.",
    "This mod already has the highest possible version number - add the file under another name."};

constexpr size_t kMaxNameChars = 60;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

AppError errno_error(int e) { return AppError::io(std::error_code(e, std::generic_category())); }

// Length of the UTF-8 sequence that starts with `lead`; a stray byte counts alone.
size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// Calls `each(char_view)` for every character of a UTF-8 text (invalid bytes one by one).
template <class Fn>
void for_each_char(std::string_view text, Fn&& each) {
  size_t i = 0;
  while (i < text.size()) {
    size_t n = sequence_length(static_cast<unsigned char>(text[i]));
    if (n > 1) {
      if (i + n > text.size()) n = 1;
      for (size_t k = 1; k < n && n > 1; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) n = 1;
    }
    each(text.substr(i, n));
    i += n;
  }
}

// Whether a saved profile names the custom-file cache file `cached` (relative to the cache
// folder); when the profiles cannot be listed, as if one did.
bool recorded_in_a_profile(const fs::path& data_dir, const fs::path& cached) {
  auto profiles = list_profiles(data_dir);
  if (!profiles) return true;
  return std::ranges::any_of(*profiles, [&](const Profile& p) {
    return std::ranges::any_of(
        p.mods, [&](const ModEntry& m) { return m.custom && custom_file_path(fs::path(), *m.custom) == cached; });
  });
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for_each_char(name, [&](std::string_view c) {
    const bool kept =
        c.size() == 1 && (is_ascii_alnum(c[0]) || std::string_view(" _-.()").find(c[0]) != std::string_view::npos);
    out += kept ? c[0] : '_';
  });
  return out;
}

Result<std::string> custom_mod_full_name(std::string_view name) {
  std::string_view text = name;
  if (size_t dot = text.rfind('.'); dot != std::string_view::npos) {
    const std::string ext = to_lower(text.substr(dot + 1));
    if (ext == "dll" || ext == "zip") text = text.substr(0, dot);
  }
  text = trim(text);
  std::string cleaned;
  for_each_char(text, [&](std::string_view c) {
    const char kept = c.size() == 1 && is_ascii_alnum(c[0]) ? c[0] : '_';
    if (kept == '_' && !cleaned.empty() && cleaned.back() == '_') return;  // runs become one
    cleaned += kept;
  });
  const size_t first = cleaned.find_first_not_of('_');
  if (first == std::string::npos) return fail(AppError::msg(kEnterName));
  cleaned = cleaned.substr(first, cleaned.find_last_not_of('_') - first + 1);
  if (cleaned.size() > kMaxNameChars) cleaned.resize(kMaxNameChars);  // all ASCII by now
  return fill("{}-{}", {"Custom", cleaned});
}

std::string first_custom_version() { return "1.0.0"; }

Result<std::string> next_custom_version(const ModEntry* held) {
  if (!held) return first_custom_version();
  auto v = ts::parse_version(held->version);
  if (!v) return std::string("1.0.1");
  if (v->patch == std::numeric_limits<decltype(v->patch)>::max()) return fail(AppError::msg(kLastVersion));
  return fill("{}.{}.{}", {std::to_string(v->major), std::to_string(v->minor), std::to_string(v->patch + 1)});
}

bool same_custom_file(const std::optional<CustomFile>& held, const CustomFile& added) {
  return held && held->size == added.size && held->file_name == added.file_name && held->sha256 == added.sha256;
}

Status invalid_zip_error(Status opened) {
  if (!opened) return fail(AppError::msg(kNotAZip));
  return {};
}

std::optional<std::string> path_file_name(std::string_view path) {
  std::string_view last;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

Result<std::string> read_at_most(const fs::path& path, uint64_t limit) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno_error(errno));
  // Blocking reads from here on: a FIFO with a writer then waits for data as a file would.
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string out;
  std::vector<char> buffer(1 << 16);
  while (out.size() < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), limit - out.size()));
    ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail(errno_error(e));
    }
    if (n == 0) break;
    out.append(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<Profile> add_custom_mod(AppState& state, std::string_view profile_id, std::string_view path,
                               std::string_view name) {
  std::lock_guard<ProfileLock> lock(state.profile_lock);
  auto profile = load_profile(state.data_dir, profile_id);
  if (!profile) return fail(profile.error());
  const bool follower = is_follower(*profile);

  auto raw_name = path_file_name(path);
  if (!raw_name) return fail(AppError::msg(kInvalidPath));
  const fs::path file{std::string(path)};
  struct stat st {};
  // A NUL inside the path would cut it short and name another file: no such file can exist.
  if (path.find('\0') != std::string_view::npos || ::stat(file.c_str(), &st) != 0)
    return fail(AppError::msg(kCannotOpen));
  if (static_cast<uint64_t>(st.st_size) > kMaxCustomFileSize) return fail(AppError::msg(kTooLarge));
  // One byte past the limit is enough for the record check to refuse a file that grew, or
  // one that reports no size at all.
  auto bytes = read_at_most(file, kMaxCustomFileSize + 1);
  if (!bytes) return fail(bytes.error());

  CustomFile record{sanitize_file_name(*raw_name), sha256_hex(*bytes), bytes->size()};
  if (auto ok = validate_custom_file(record); !ok) return fail(ok.error());
  if (is_zip_name(record.file_name)) {
    if (auto ok = invalid_zip_error(check_zip_bytes(*bytes)); !ok) return fail(ok.error());
  }

  auto full_name = custom_mod_full_name(is_blank(name) ? std::string_view(*raw_name) : name);
  if (!full_name) return fail(full_name.error());
  const auto owners = [&](const ModEntry& m) { return m.fullName == *full_name && !m.localExtra; };
  if (follower && std::ranges::any_of(profile->mods, owners)) return fail(AppError::msg(kOwnersName));
  const ModEntry* held = find_mod(profile->mods, *full_name);
  if (held && same_custom_file(held->custom, record)) return fail(AppError::msg(kAlreadyAdded));

  auto version = next_custom_version(held);
  if (!version) return fail(version.error());
  ModEntry item;
  item.fullName = *full_name;
  item.version = std::move(*version);
  item.custom = record;
  item.localExtra = follower;

  // Written whole under a temporary name first, so the cache never holds a torn file under
  // a valid hash.
  const fs::path cache = state.data_dir / "cache";
  const fs::path cached = custom_file_path(fs::path(), record);
  const bool made_here = !below::exists(cache, cached);
  if (auto ok = below::write_atomic(cache, cached, custom_file_temporary(cached, kCustomAddSuffix), *bytes); !ok)
    return fail(ok.error());
  bytes->clear();
  bytes->shrink_to_fit();

  auto added = [&]() -> Result<Profile> {
    std::vector<ModEntry> items;
    std::shared_ptr<const ts::PackageIndex> index;
    if (!find_mod(profile->mods, kBepInExPack)) {
      auto loaded = ts::ensure_index(state);
      if (!loaded) return fail(loaded.error());
      index = std::move(*loaded);
      if (const ts::Package* pack = ts::find_package(*index, kBepInExPack)) {
        ModEntry pack_item;
        pack_item.fullName = pack->full_name;
        pack_item.version = pack->versions.front().version_number;
        items.push_back(std::move(pack_item));  // never an extra, also for a follower
      }
    } else {
      // Nothing in the list needs the index then.
      index = std::make_shared<const ts::PackageIndex>();
    }
    items.push_back(std::move(item));
    return install_and_save(state, std::move(*profile), std::move(items), *index);
  }();
  // A failed add keeps no copy that nothing uses: the one it made goes again, unless a saved
  // profile records that file after all. One that stood there before stays.
  if (!added && made_here && !recorded_in_a_profile(state.data_dir, cached)) (void)below::remove(cache, cached);
  return added;
}

}  // namespace tovik
