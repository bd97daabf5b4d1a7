// Unpacking a package archive into a scratch profile, both as a mod and as the BepInEx pack.
// Whatever the archive holds, nothing may be written outside the profile folder, and no
// staging folder stays.
#include <filesystem>
#include <fstream>

#include "install/mod_files.hpp"
#include "support.hpp"

using namespace tovik;
namespace fs = std::filesystem;

namespace {

// Every path below `root`, links not followed.
std::vector<fs::path> tree(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    out.push_back(it->path());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path box = fuzz::scratch() / "box";
  const fs::path profile = box / "profile";
  const fs::path archive = fuzz::scratch() / "package.zip";
  std::error_code ec;
  fs::remove_all(box, ec);
  fs::create_directories(profile);
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  (void)extract_package(profile, "Owner-Mod", archive);
  (void)set_mod_enabled(profile, "Owner-Mod", false);
  (void)install_bepinex_pack(profile, archive);

  for (const fs::path& p : tree(box)) {
    auto rel = p.lexically_relative(profile);
    if (rel.empty() || *rel.begin() == "..") fuzz::broken("written outside the profile", p.string());
    if (fs::is_symlink(fs::symlink_status(p))) fuzz::broken("a link was made", p.string());
    // Each install, placed or failed, takes its staging folder away.
    if (rel.begin()->string().starts_with(".staging-")) fuzz::broken("a staging folder stayed", p.string());
  }
  (void)remove_mod_files(profile, "Owner-Mod");
  return 0;
}
