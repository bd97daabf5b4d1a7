#include "install/mod_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/confined.hpp"
#include "core/text.hpp"
#include "install/staging.hpp"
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

std::string slashes(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}

// The profile's own files at its root, which no archive entry may replace or add, and the
// staging folders of installs. Letter case is ignored, as it is by the file systems the
// program also runs on.
bool is_profile_own_file(std::string_view first_component) {
  const std::string lower = to_lower(first_component);
  return lower == kProfileFileName || lower == kProfileTmpFileName || lower == kCreatingMarker ||
         lower.starts_with(kStagePrefix);
}

fs::path mod_dir(std::string_view sub, std::string_view full_name) { return fs::path("BepInEx") / sub / full_name; }

// The mod's folders, which an install replaces as a whole.
std::vector<fs::path> mod_dirs(std::string_view full_name) {
  std::vector<fs::path> dirs;
  for (std::string_view sub : kModSubfolders) dirs.push_back(mod_dir(sub, full_name));
  return dirs;
}

// Calls `each` with its open folder, its name, its new name, its path below the profile and
// what the folder's listing holds at the new name, for every file of the mod's folders that
// switching to `enabled` renames.
using SwitchFn = std::function<Status(int dir, const std::string& name, const std::string& to, std::string&& rel,
                                      below::Kind there)>;

// The files below the open folder `dir` (at `rel` below the profile, names joined by "/");
// links are never followed (a link is renamed itself like a file).
Status each_switch_at(int dir, const std::string& rel, bool enabled, const SwitchFn& each) {
  auto items = list_items(dir);
  if (!items) return fail(items.error());
  std::unordered_map<std::string_view, bool> listed;  // whether the name is a folder's
  listed.reserve(items->size());
  for (const DirItem& item : *items) listed.emplace(item.name, item.folder);
  const auto below_rel = [&](const std::string& name) { return rel.empty() ? name : rel + '/' + name; };
  for (const DirItem& item : *items) {
    if (item.folder) {
      int fd = ::openat(dir, item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return fail(errno_error(errno));
      UniqueFd sub(fd);
      if (auto ok = each_switch_at(sub.get(), below_rel(item.name), enabled, each); !ok) return ok;
      continue;
    }
    if (!is_valid_utf8(item.name)) continue;
    const std::string lower = to_lower(item.name);
    std::string renamed;
    if (enabled && lower.ends_with(".dll.old")) {
      renamed = item.name.substr(0, item.name.size() - 4);
    } else if (!enabled && lower.ends_with(".dll")) {
      renamed = item.name + ".old";
    } else {
      continue;
    }
    const auto there = listed.find(renamed);
    const below::Kind kind = there == listed.end() ? below::Kind::Missing
                             : there->second       ? below::Kind::Folder
                                                   : below::Kind::File;
    if (auto ok = each(dir, item.name, renamed, below_rel(item.name), kind); !ok) return ok;
  }
  return {};
}

// The same for the mod's folders below the profile whose folders `folders` holds.
Status each_switch(below::Folders& folders, std::string_view full_name, bool enabled, const SwitchFn& each) {
  // A name that is not a full name has no folders of ours.
  if (!thunderstore::is_valid_full_name(full_name)) return {};
  for (std::string_view sub : kModSubfolders) {
    auto parent = folders.open("BepInEx/" + std::string(sub));
    if (!parent) return fail(parent.error());
    if (!*parent) continue;
    // A mod folder that is a link is not the mod's own: it is left alone.
    int fd = ::openat(**parent, std::string(full_name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
      return fail(errno_error(errno));
    }
    UniqueFd dir(fd);
    if (auto ok = each_switch_at(dir.get(), mod_dir(sub, full_name).native(), enabled, each); !ok) return ok;
  }
  return {};
}

Status rename_at(int dir, const std::string& name, const std::string& to, std::string&&, below::Kind) {
  if (::renameat(dir, name.c_str(), dir, to.c_str()) != 0) return fail(errno_error(errno));
  return {};
}

// Switches the staged mod off when asked, then moves it into place over the old folders.
Status place_mod(Stage& stage, std::string_view full_name, bool enabled, const Record* record) {
  if (!enabled) {
    below::Folders staged(stage.profile() / stage.staged());
    if (auto ok = each_switch(staged, full_name, false, rename_at); !ok) return ok;
  }
  return stage.place(mod_dirs(full_name), record);
}

// A package archive's entries routed into the loader folders (see extract_package), unpacked
// whole below a staging folder before anything of the profile changes.
Status install_package_files(const fs::path& profile, std::string_view full_name, const fs::path& archive, bool enabled,
                             UnpackLimits limits, const Record* record) {
  if (auto ok = check_full_name(full_name); !ok) return ok;
  const fs::path bepinex = "BepInEx";
  auto zip = ZipArchive::open(archive);
  if (!zip) return fail(zip.error());
  UnpackBudget budget(limits);
  if (auto ok = budget.check(*zip); !ok) return ok;
  auto stage = Stage::create(profile);
  if (!stage) return fail(stage.error());

  auto unpacked = zip->each_file([&](std::string name, ZipEntry& entry) -> Status {
    auto parts_opt = safe_components(name);
    if (!parts_opt) return {};
    auto& parts = *parts_opt;
    auto first = parts.begin();
    if (*first == "BepInEx") ++first;
    if (first == parts.end()) return {};

    const std::string top = to_lower(*first);
    const bool single = first + 1 == parts.end();
    if (single && (top == "manifest.json" || top == "icon.png" || top == "readme.md" || top == "changelog.md"))
      return {};

    fs::path target;
    bool overwrite = true;
    if (top == "config") {
      if (single) return {};
      target = join(bepinex / "config", first + 1, parts.end());
      overwrite = false;
    } else if (top == "plugins" || top == "patchers" || top == "monomod" || top == "core") {
      if (single) return {};
      target = join(bepinex / top / full_name, first + 1, parts.end());
    } else {
      target = join(bepinex / "plugins" / full_name, first, parts.end());
    }
    return write_entry(entry, profile, stage->staged(target), overwrite, budget);
  });
  if (!unpacked) return unpacked;
  return place_mod(*stage, full_name, enabled, record);
}

// Copies a cached custom file into an open target.
Status copy_file_into(const fs::path& from, int to) {
  int fd;
  do {
    fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno_error(errno));
  UniqueFd in(fd);
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error(errno));
    if (n == 0) return {};
    if (auto ok = write_all(to, std::string_view(buffer, static_cast<size_t>(n))); !ok) return ok;
  }
}

}  // namespace

Status check_full_name(std::string_view full_name) {
  if (!thunderstore::is_valid_full_name(full_name)) return fail(AppError::msg(kInvalidModName, {full_name}));
  return {};
}

std::optional<fs::path> safe_relative_path(std::string_view name) {
  auto parts = safe_components(name);
  if (!parts) return std::nullopt;
  return join(fs::path(), parts->begin(), parts->end());
}

Status write_entry(ZipEntry& entry, const fs::path& root, const fs::path& rel, bool overwrite, UnpackBudget& budget) {
  auto opened = below::create_file(root, rel, overwrite ? below::Existing::Replace : below::Existing::Keep);
  if (!opened) return fail(opened.error());
  if (!*opened) return {};  // kept: something of any kind, a link too, already stands there
  UniqueFd& file = **opened;

  if (auto ok = entry.copy_to(file.get(), budget); !ok) return ok;
  return file.close();
}

Status extract_package(const fs::path& profile, std::string_view full_name, const fs::path& archive,
                       UnpackLimits limits) {
  return install_package_files(profile, full_name, archive, true, limits, nullptr);
}

namespace {

Status install_pack(const fs::path& profile, const fs::path& archive, UnpackLimits limits, const Record* record) {
  auto zip = ZipArchive::open(archive);
  if (!zip) return fail(zip.error());
  UnpackBudget budget(limits);
  if (auto ok = budget.check(*zip); !ok) return ok;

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
  auto stage = Stage::create(profile);
  if (!stage) return fail(stage.error());

  auto unpacked = zip->each_file([&](std::string name, ZipEntry& entry) -> Status {
    if (!name.starts_with(*root)) return {};
    auto parts = safe_components(std::string_view(name).substr(root->size()));
    if (!parts || is_profile_own_file(parts->front())) return {};
    const bool config = parts->size() >= 2 && (*parts)[0] == "BepInEx" && (*parts)[1] == "config";
    return write_entry(entry, profile, stage->staged(join(fs::path(), parts->begin(), parts->end())), !config, budget);
  });
  if (!unpacked) return unpacked;
  // Nothing is taken away: files of an older pack that this one lacks stay.
  return stage->place({}, record);
}

}  // namespace

Status install_bepinex_pack(const fs::path& profile, const fs::path& archive, UnpackLimits limits) {
  return install_pack(profile, archive, limits, nullptr);
}

Status install_archive_task(const fs::path& profile, std::string_view full_name, const fs::path& archive, bool enabled,
                            const Record* record) {
  // The pack is never switched off.
  if (full_name == kBepInExPack) return install_pack(profile, archive, kPackageUnpackLimits, record);
  return install_package_files(profile, full_name, archive, enabled, kPackageUnpackLimits, record);
}

Status install_custom_file_task(const fs::path& profile, std::string_view full_name, const fs::path& cached_file,
                                std::string_view file_name, bool enabled, const Record* record) {
  if (auto ok = check_full_name(full_name); !ok) return ok;
  if (is_zip_name(file_name))
    return install_package_files(profile, full_name, cached_file, enabled, kPackageUnpackLimits, record);
  auto parts = safe_components(file_name);
  if (!parts) return fail(AppError::msg(kInvalidFileName));
  auto stage = Stage::create(profile);
  if (!stage) return fail(stage.error());
  auto out = below::create_file(profile, stage->staged(mod_dir("plugins", full_name) / parts->back()),
                                below::Existing::Replace);
  if (!out) return fail(out.error());
  if (auto ok = copy_file_into(cached_file, (*out)->get()); !ok) return ok;
  if (auto ok = (*out)->close(); !ok) return ok;
  return place_mod(*stage, full_name, enabled, record);
}

Status set_mod_enabled(const fs::path& profile, std::string_view full_name, bool enabled, const Record* record) {
  // Planned and identified in one walk: what each rename brings to its new name is read
  // with its folder's listing, by one call a file.
  std::vector<StagedRename> renames;
  below::Folders folders(profile);
  auto listed = each_switch(
      folders, full_name, enabled,
      [&](int dir, const std::string& name, const std::string& to, std::string&& rel, below::Kind there) -> Status {
        auto item = below::identity_at(dir, name.c_str());
        if (!item) return fail(item.error());
        if (!*item) return fail(errno_error(ENOENT));
        renames.push_back({std::move(rel), to, std::move(**item), there});
        return {};
      });
  if (!listed) return listed;
  if (renames.empty()) return record ? save_record(profile, *record) : Status{};
  auto stage = Stage::create(std::move(folders));
  if (!stage) return fail(stage.error());
  return stage->rename(std::move(renames), record);
}

Status set_dir_enabled(const fs::path& dir, bool enabled) {
  auto opened = below::open_dir(dir, fs::path(), false);
  if (!opened) return fail(opened.error());
  if (!*opened) return fail(errno_error(ENOENT));
  return each_switch_at((*opened)->get(), std::string(), enabled, rename_at);
}

Status remove_mod_files(const fs::path& profile, std::string_view full_name, const Record* record) {
  std::vector<fs::path> present;
  below::Folders folders(profile);
  // A name that is not a full name has no folders of ours.
  if (thunderstore::is_valid_full_name(full_name)) {
    for (const fs::path& dir : mod_dirs(full_name)) {
      auto kind = folders.kind_of(dir.native());
      if (!kind) return fail(kind.error());
      if (*kind != below::Kind::Missing) present.push_back(dir);
    }
  }
  if (present.empty()) return record ? save_record(profile, *record) : Status{};
  // Moved aside as a whole and removed once the change is committed; a link in the mod
  // folder's place goes itself, what it points to stays.
  auto stage = Stage::create(std::move(folders));
  if (!stage) return fail(stage.error());
  return stage->place(present, record);
}

bool is_zip_name(std::string_view file_name) { return to_lower(file_name).ends_with(".zip"); }

fs::path custom_file_path(const fs::path& base, const CustomFile& file) {
  return base / "custom" / (file.sha256 + (is_zip_name(file.file_name) ? ".zip" : ".dll"));
}

fs::path custom_file_temporary(const fs::path& cached, std::string_view suffix) {
  fs::path tmp = cached;
  tmp += std::string(suffix);
  return tmp;
}

bool is_custom_file_temporary(std::string_view name) {
  for (std::string_view suffix : {kCustomAddSuffix, kCustomDownloadSuffix}) {
    if (!name.ends_with(suffix)) continue;
    const std::string_view cached = name.substr(0, name.size() - suffix.size());
    const std::string_view ext = cached.size() >= 4 ? cached.substr(cached.size() - 4) : std::string_view();
    if ((ext == ".dll" || ext == ".zip") && is_lower_hex(cached.substr(0, cached.size() - 4), 64)) return true;
  }
  return false;
}

}  // namespace tovik
