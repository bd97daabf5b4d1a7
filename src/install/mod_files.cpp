#include "install/mod_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "thunderstore/names.hpp"

namespace tovik {

namespace fs = std::filesystem;

namespace {

constexpr Text kPackWithoutWinhttp{"Paczka BepInEx nie zawiera winhttp.dll", "The BepInEx package has no winhttp.dll"};
constexpr Text kInvalidFileName{"Nieprawidłowa nazwa pliku", "Invalid file name"};
constexpr Text kInvalidModName{"Nieprawidłowa nazwa moda: {}", "Invalid mod name: {}"};

AppError errno_error(int e) { return AppError::io(std::error_code(e, std::generic_category())); }

bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The plain-name components of a safe relative path; see safe_relative_path.
std::optional<std::vector<std::string_view>> safe_components(std::string_view name) {
  // A leading separator is a root, or with a second one a network or device prefix;
  // a letter and ":" is a drive. Either makes the name unsafe.
  if (name.empty() || is_sep(name[0])) return std::nullopt;
  if (name.size() >= 2 && is_ascii_alpha(name[0]) && name[1] == ':') return std::nullopt;
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < name.size()) {
    size_t j = i;
    while (j < name.size() && !is_sep(name[j])) ++j;
    std::string_view part = name.substr(i, j - i);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

fs::path join(fs::path base, auto first, auto last) {
  for (; first != last; ++first) base /= *first;
  return base;
}

bool is_folder_entry(std::string_view name) { return !name.empty() && is_sep(name.back()); }

std::string slashes(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}

Status check_full_name(std::string_view full_name) {
  if (!thunderstore::is_valid_full_name(full_name)) return fail(AppError::msg(kInvalidModName, {full_name}));
  return {};
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_real_dir(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<fs::path> safe_relative_path(std::string_view name) {
  auto parts = safe_components(name);
  if (!parts) return std::nullopt;
  return join(fs::path(), parts->begin(), parts->end());
}

Status write_entry(ZipEntry& entry, const fs::path& target, bool overwrite) {
  // An existing object of any kind counts, a symbolic link too: nothing is written through one.
  if (!overwrite && exists_no_follow(target)) return {};
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(AppError::io(ec));
  int fd;
  do {
    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno_error(errno));

  char buffer[8192];
  Status result;
  for (;;) {
    auto n = entry.read(buffer, sizeof buffer);
    if (!n) {
      result = fail(n.error());
      break;
    }
    if (*n == 0) break;
    size_t written = 0;
    while (written < *n) {
      ssize_t w = ::write(fd, buffer + written, *n - written);
      if (w < 0) {
        if (errno == EINTR) continue;
        result = fail(errno_error(errno));
        break;
      }
      written += static_cast<size_t>(w);
    }
    if (!result) break;
  }
  if (::close(fd) != 0 && result && errno != EINTR) result = fail(errno_error(errno));
  return result;
}

Status extract_package(const fs::path& profile, std::string_view full_name, const fs::path& archive) {
  if (auto ok = check_full_name(full_name); !ok) return ok;
  if (auto ok = remove_mod_files(profile, full_name); !ok) return ok;
  const fs::path bepinex = profile / "BepInEx";
  auto zip = ZipArchive::open(archive);
  if (!zip) return fail(zip.error());

  const uint64_t count = zip->size();
  for (uint64_t i = 0; i < count; ++i) {
    auto raw = zip->name(i);
    if (!raw) return fail(raw.error());
    auto entry = zip->open_entry(i);
    if (!entry) return fail(entry.error());
    if (is_folder_entry(*raw)) continue;

    const std::string name = slashes(std::move(*raw));
    auto parts_opt = safe_components(name);
    if (!parts_opt) continue;
    auto& parts = *parts_opt;
    auto first = parts.begin();
    if (*first == "BepInEx") ++first;
    if (first == parts.end()) continue;

    const std::string top = to_lower(*first);
    const bool single = first + 1 == parts.end();
    if (single && (top == "manifest.json" || top == "icon.png" || top == "readme.md" || top == "changelog.md"))
      continue;

    fs::path target;
    bool overwrite = true;
    if (top == "config") {
      if (single) continue;
      target = join(bepinex / "config", first + 1, parts.end());
      overwrite = false;
    } else if (top == "plugins" || top == "patchers" || top == "monomod" || top == "core") {
      if (single) continue;
      target = join(bepinex / top / full_name, first + 1, parts.end());
    } else {
      target = join(bepinex / "plugins" / full_name, first, parts.end());
    }
    if (auto ok = write_entry(*entry, target, overwrite); !ok) return ok;
  }
  return {};
}

Status install_bepinex_pack(const fs::path& profile, const fs::path& archive) {
  auto zip = ZipArchive::open(archive);
  if (!zip) return fail(zip.error());

  const uint64_t count = zip->size();
  std::vector<std::string> names;
  names.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    auto raw = zip->name(i);
    if (!raw) return fail(raw.error());
    names.push_back(std::move(*raw));
  }

  std::optional<std::string> root;
  for (const auto& raw : names) {
    std::string name = slashes(raw);
    if (to_lower(name).ends_with("winhttp.dll")) {
      root = name.substr(0, name.size() - 11);
      break;
    }
  }
  if (!root) return fail(AppError::msg(kPackWithoutWinhttp));

  for (uint64_t i = 0; i < count; ++i) {
    auto entry = zip->open_entry(i);
    if (!entry) return fail(entry.error());
    if (is_folder_entry(names[i])) continue;
    const std::string name = slashes(names[i]);
    if (!name.starts_with(*root)) continue;
    auto parts = safe_components(std::string_view(name).substr(root->size()));
    if (!parts) continue;
    const bool config = parts->size() >= 2 && (*parts)[0] == "BepInEx" && (*parts)[1] == "config";
    if (auto ok = write_entry(*entry, join(profile, parts->begin(), parts->end()), !config); !ok) return ok;
  }
  return {};
}

Status install_archive_task(const fs::path& profile, std::string_view full_name, const fs::path& archive,
                            bool enabled) {
  // The pack is never switched off.
  if (full_name == kBepInExPack) return install_bepinex_pack(profile, archive);
  if (auto ok = extract_package(profile, full_name, archive); !ok) return ok;
  if (!enabled) return set_mod_enabled(profile, full_name, false);
  return {};
}

Status install_custom_file_task(const fs::path& profile, std::string_view full_name, const fs::path& cached_file,
                                std::string_view file_name, bool enabled) {
  if (auto ok = check_full_name(full_name); !ok) return ok;
  if (is_zip_name(file_name)) {
    if (auto ok = extract_package(profile, full_name, cached_file); !ok) return ok;
  } else {
    if (auto ok = remove_mod_files(profile, full_name); !ok) return ok;
    const fs::path dir = profile / "BepInEx" / "plugins" / full_name;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(AppError::io(ec));
    auto parts = safe_components(file_name);
    if (!parts) return fail(AppError::msg(kInvalidFileName));
    fs::copy_file(cached_file, dir / parts->back(), fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(AppError::io(ec));
  }
  if (!enabled) return set_mod_enabled(profile, full_name, false);
  return {};
}

Status set_mod_enabled(const fs::path& profile, std::string_view full_name, bool enabled) {
  // A name that is not a full name has no folders of ours.
  if (!thunderstore::is_valid_full_name(full_name)) return {};
  for (std::string_view sub : kModSubfolders) {
    const fs::path dir = profile / "BepInEx" / sub / full_name;
    // A linked folder is not followed: it is not the mod's own.
    if (!is_real_dir(dir)) continue;
    if (auto ok = set_dir_enabled(dir, enabled); !ok) return ok;
  }
  return {};
}

Status set_dir_enabled(const fs::path& dir, bool enabled) {
  struct Item {
    fs::path path;
    bool folder;
  };
  // List first, so renamed files never come round again in the same walk.
  std::vector<Item> items;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(AppError::io(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    fs::file_status st = it->symlink_status(ec);
    if (ec) return fail(AppError::io(ec));
    items.push_back({it->path(), fs::is_directory(st)});
  }
  if (ec) return fail(AppError::io(ec));

  for (const Item& item : items) {
    if (item.folder) {
      if (auto ok = set_dir_enabled(item.path, enabled); !ok) return ok;
      continue;
    }
    std::string name = item.path.filename().native();
    if (!is_valid_utf8(name)) continue;
    const std::string lower = to_lower(name);
    fs::path renamed;
    if (enabled && lower.ends_with(".dll.old")) {
      renamed = item.path.parent_path() / name.substr(0, name.size() - 4);
    } else if (!enabled && lower.ends_with(".dll")) {
      renamed = item.path.parent_path() / (name + ".old");
    } else {
      continue;
    }
    fs::rename(item.path, renamed, ec);
    if (ec) return fail(AppError::io(ec));
  }
  return {};
}

Status remove_mod_files(const fs::path& profile, std::string_view full_name) {
  // A name that is not a full name has no folders of ours.
  if (!thunderstore::is_valid_full_name(full_name)) return {};
  for (std::string_view sub : kModSubfolders) {
    const fs::path dir = profile / "BepInEx" / sub / full_name;
    if (!exists_no_follow(dir)) continue;
    std::error_code ec;
    fs::remove_all(dir, ec);  // removes a link itself, never what it points to
    if (ec) return fail(AppError::io(ec));
  }
  return {};
}

bool is_zip_name(std::string_view file_name) { return to_lower(file_name).ends_with(".zip"); }

fs::path custom_file_path(const fs::path& base, const CustomFile& file) {
  return base / "custom" / (file.sha256 + (is_zip_name(file.file_name) ? ".zip" : ".dll"));
}

}  // namespace tovik
