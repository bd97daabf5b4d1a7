#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "install/mod_files.hpp"
#include "support/sandbox.hpp"
#include "support/zip_writer.hpp"

using namespace tovik;
using namespace tovik::test;

namespace {

constexpr std::string_view kMod = "Owner-Mod";

// Every regular file below `dir` (relative, "/" separated) with its content.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink()) {
      out[it->path().lexically_relative(dir).generic_string()] = "<link>";
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      out[it->path().lexically_relative(dir).generic_string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

std::set<std::string> names_below(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& [k, v] : files_below(dir)) out.insert(k);
  return out;
}

}  // namespace

TEST(SafeRelativePath, FollowsWindowsPathRules) {
  struct Case {
    std::string_view name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a/b.dll", "a/b.dll"},
      {"a\\b.dll", "a/b.dll"},
      {"./a/./b.dll", "a/b.dll"},
      {"a//b\\\\c", "a/b/c"},
      {"a/b/", "a/b"},
      {"ab:c/d", "ab:c/d"},
      {"1:/x.dll", "1:/x.dll"},
      {"..a/b..", "..a/b.."},
      {"../x.dll", std::nullopt},
      {"a/../x.dll", std::nullopt},
      {"a\\..\\x.dll", std::nullopt},
      {"/x.dll", std::nullopt},
      {"\\x.dll", std::nullopt},
      {"C:/x.dll", std::nullopt},
      {"c:x.dll", std::nullopt},
      {"C:\\x.dll", std::nullopt},
      {"//server/share/x.dll", std::nullopt},
      {"\\\\server\\share\\x.dll", std::nullopt},
      {"\\\\?\\C:\\x.dll", std::nullopt},
      {"\\\\.\\COM1", std::nullopt},
      {".", std::nullopt},
      {"./", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = safe_relative_path(c.name);
    if (c.want) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->generic_string(), *c.want) << c.name;
      EXPECT_TRUE(got->is_relative());
    } else {
      EXPECT_FALSE(got) << c.name << " gave " << got->generic_string();
    }
  }
}

TEST(ExtractPackage, RoutesEntriesIntoTheLoaderFolders) {
  Sandbox box;
  const fs::path profile = box / "p";
  box.write("p/BepInEx/config/kept.cfg", "user's");
  box.write("p/BepInEx/plugins/Owner-Mod/stale.dll", "old");
  box.write("p/BepInEx/core/Owner-Mod/stale.dll", "old");

  // Entry name -> where it lands below the profile ("" = skipped).
  const std::pair<std::string, std::string> table[] = {
      {"BepInEx/plugins/A/a.dll", "BepInEx/plugins/Owner-Mod/A/a.dll"},
      {"Plugins/b.dll", "BepInEx/plugins/Owner-Mod/b.dll"},
      {"c.dll", "BepInEx/plugins/Owner-Mod/c.dll"},
      {"bepinex/plugins/d.dll", "BepInEx/plugins/Owner-Mod/bepinex/plugins/d.dll"},
      {"PATCHERS\\p.dll", "BepInEx/patchers/Owner-Mod/p.dll"},
      {"monomod/m.dll", "BepInEx/monomod/Owner-Mod/m.dll"},
      {"BepInEx\\core\\k.dll", "BepInEx/core/Owner-Mod/k.dll"},
      {"docs/README.md", "BepInEx/plugins/Owner-Mod/docs/README.md"},
      {"./e/./f.dll", "BepInEx/plugins/Owner-Mod/e/f.dll"},
      {"config/new.cfg", "BepInEx/config/new.cfg"},
      {"BepInEx/Config/sub/deep.cfg", "BepInEx/config/sub/deep.cfg"},
      {"config/kept.cfg", ""},
      {"README.md", ""},
      {"Manifest.json", ""},
      {"icon.png", ""},
      {"CHANGELOG.md", ""},
      {"BepInEx/manifest.json", ""},
      {"plugins", ""},
      {"BepInEx", ""},
      {"config", ""},
      {"../x.dll", ""},
      {"..\\..\\y.dll", ""},
      {"/abs.dll", ""},
      {"C:/drive.dll", ""},
      {"\\\\server\\share\\unc.dll", ""},
      {"plugins/../../z.dll", ""},
  };
  ZipWriter zip;
  zip.add_dir("plugins/");
  zip.add_dir("folder\\");
  for (auto& [name, _] : table) zip.add(name, "data of " + name);
  const fs::path archive = zip.save(box / "a.zip");

  ASSERT_TRUE(extract_package(profile, kMod, archive));

  std::map<std::string, std::string> want{{"BepInEx/config/kept.cfg", "user's"}};
  for (auto& [name, target] : table)
    if (!target.empty()) want[target] = "data of " + name;
  EXPECT_EQ(files_below(profile), want);
  // Nothing escaped the profile folder.
  std::set<std::string> all{"a.zip"};
  for (auto& [k, v] : want) all.insert("p/" + k);
  EXPECT_EQ(names_below(box.root()), all);
}

TEST(ExtractPackage, RepeatedNamesAndLinksAndWideFiles) {
  Sandbox box;
  const fs::path profile = box / "p";
  std::string big(300'000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  const fs::path archive = ZipWriter()
                               .add("a.dll", "first")
                               .add("a.dll", "second")
                               .add("config/c.cfg", "first")
                               .add("config/c.cfg", "second")
                               .add_symlink("link.dll", "/etc/passwd")
                               .add("big.bin", big)
                               .save(box / "a.zip");
  ASSERT_TRUE(extract_package(profile, kMod, archive));
  const fs::path mod = profile / "BepInEx/plugins/Owner-Mod";
  EXPECT_EQ(box.read("p/BepInEx/plugins/Owner-Mod/a.dll"), "second");
  EXPECT_EQ(box.read("p/BepInEx/config/c.cfg"), "first");
  // A link entry becomes a plain file holding the link text.
  EXPECT_FALSE(fs::is_symlink(mod / "link.dll"));
  EXPECT_TRUE(fs::is_regular_file(mod / "link.dll"));
  EXPECT_EQ(box.read("p/BepInEx/plugins/Owner-Mod/link.dll"), "/etc/passwd");
  EXPECT_EQ(box.read("p/BepInEx/plugins/Owner-Mod/big.bin"), big);
}

TEST(ExtractPackage, ConfigIsNeverWrittenThroughALink) {
  Sandbox box;
  const fs::path profile = box / "p";
  box.write("outside.cfg", "untouched");
  fs::create_directories(profile / "BepInEx/config");
  fs::create_symlink(box / "missing-target.cfg", profile / "BepInEx/config/x.cfg");
  const fs::path archive = ZipWriter().add("config/x.cfg", "from archive").save(box / "a.zip");
  ASSERT_TRUE(extract_package(profile, kMod, archive));
  EXPECT_FALSE(fs::exists(box / "missing-target.cfg"));
}

TEST(ExtractPackage, Failures) {
  LanguageScope en(true);
  Sandbox box;
  const fs::path profile = box / "p";

  // A wrong CRC is a file error; what came before it stays, the partial file too.
  const fs::path bad = ZipWriter()
                           .add("one.dll", "1")
                           .add_bad_crc("two.dll", std::string(20000, 'x'))
                           .add("three.dll", "3")
                           .save(box / "bad.zip");
  auto r = extract_package(profile, kMod, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(r.error().text(), "File error: Invalid checksum");
  EXPECT_EQ(box.read("p/BepInEx/plugins/Owner-Mod/one.dll"), "1");
  EXPECT_TRUE(fs::exists(profile / "BepInEx/plugins/Owner-Mod/two.dll"));
  EXPECT_FALSE(fs::exists(profile / "BepInEx/plugins/Owner-Mod/three.dll"));

  // Not a zip: the old folders are gone all the same.
  box.write("p/BepInEx/patchers/Owner-Mod/old.dll", "old");
  const fs::path junk = box.write("junk.zip", "this is no zip archive at all, not even close");
  r = extract_package(profile, kMod, junk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Zip);
  EXPECT_TRUE(r.error().detail().starts_with("invalid Zip archive: ")) << r.error().detail();
  EXPECT_FALSE(fs::exists(profile / "BepInEx/patchers/Owner-Mod"));
  EXPECT_FALSE(fs::exists(profile / "BepInEx/plugins/Owner-Mod"));

  r = extract_package(profile, kMod, box / "absent.zip");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);

  // An entry stored with a method the reader does not know.
  ZipItem odd;
  odd.name = "odd.dll";
  odd.data = "x";
  odd.deflate = false;
  ZipWriter w;
  w.add(odd);
  std::string bytes = w.bytes();
  bytes[8] = 18;                // local header method
  bytes[30 + 7 + 1 + 10] = 18;  // central header method
  const fs::path unsupported = box.write("odd.zip", bytes);
  r = extract_package(profile, kMod, unsupported);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Zip);
  EXPECT_TRUE(r.error().detail().starts_with("unsupported Zip archive: ")) << r.error().detail();
}

TEST(ModNameGuard, NamesThatAreNoFullNamesNeverReachTheDisk) {
  LanguageScope en(true);
  Sandbox box;
  const fs::path profile = box / "p";
  box.write("victim/keep.dll", "keep");
  box.write("p/BepInEx/victim/keep.dll", "keep");
  const fs::path archive = ZipWriter().add("a.dll", "a").save(box / "a.zip");

  for (std::string_view name : {"../x", "../../victim", "..", "Owner-Mod/../..", "a-b-c", "Owner-", ""}) {
    auto r = extract_package(profile, name, archive);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), "Invalid mod name: " + std::string(name));
    EXPECT_FALSE(install_archive_task(profile, name, archive, true));
    EXPECT_FALSE(install_custom_file_task(profile, name, archive, "a.dll", true));
    EXPECT_TRUE(set_mod_enabled(profile, name, false));
    EXPECT_TRUE(remove_mod_files(profile, name));
  }
  EXPECT_EQ(names_below(box.root()), (std::set<std::string>{"a.zip", "victim/keep.dll", "p/BepInEx/victim/keep.dll"}));
}

TEST(BepInExPack, UnpacksBelowTheFolderOfWinhttp) {
  Sandbox box;
  const fs::path profile = box / "p";
  box.write("p/BepInEx/config/BepInEx.cfg", "user's");
  box.write("p/leftover.txt", "stays");
  box.write("p/winhttp.dll", "old loader");
  const fs::path archive = ZipWriter()
                               .add("icon.png", "icon")
                               .add("manifest.json", "{}")
                               .add_dir("Pack/")
                               .add("Pack\\winhttp.dll", "loader")
                               .add("Pack/doorstop_config.ini", "ini")
                               .add("Pack/BepInEx/core/x.dll", "core")
                               .add("Pack/BepInEx/config/BepInEx.cfg", "pack cfg")
                               .add("Pack/BepInEx/config/new.cfg", "pack new")
                               .add("Pack/../escape.dll", "no")
                               .add("Other/winhttp.dll", "second")
                               .save(box / "pack.zip");
  ASSERT_TRUE(install_archive_task(profile, kBepInExPack, archive, false));
  EXPECT_EQ(files_below(profile), (std::map<std::string, std::string>{
                                      {"leftover.txt", "stays"},
                                      {"winhttp.dll", "loader"},
                                      {"doorstop_config.ini", "ini"},
                                      {"BepInEx/core/x.dll", "core"},
                                      {"BepInEx/config/BepInEx.cfg", "user's"},
                                      {"BepInEx/config/new.cfg", "pack new"},
                                  }));

  // At the top level every file is the pack's.
  Sandbox top;
  const fs::path a2 = ZipWriter().add("winhttp.dll", "w").add("icon.png", "i").save(top / "pack.zip");
  ASSERT_TRUE(install_bepinex_pack(top / "p", a2));
  EXPECT_EQ(names_below(top / "p"), (std::set<std::string>{"winhttp.dll", "icon.png"}));
}

TEST(BepInExPack, WithoutWinhttpNothingIsWritten) {
  LanguageScope en(true);
  Sandbox box;
  const fs::path archive = ZipWriter().add("BepInEx/core/x.dll", "x").save(box / "pack.zip");
  auto r = install_bepinex_pack(box / "p", archive);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "The BepInEx package has no winhttp.dll");
  EXPECT_FALSE(fs::exists(box / "p"));
  LanguageScope pl(false);
  EXPECT_EQ(install_bepinex_pack(box / "p", archive).error().text(), "Paczka BepInEx nie zawiera winhttp.dll");
}

TEST(SwitchingMods, OffAndOnRoundTrip) {
  Sandbox box;
  const fs::path profile = box / "p";
  box.write("p/BepInEx/plugins/Owner-Mod/a.dll", "a");
  box.write("p/BepInEx/plugins/Owner-Mod/sub/B.DLL", "b");
  box.write("p/BepInEx/plugins/Owner-Mod/c.dll.old.bak", "c");
  box.write("p/BepInEx/plugins/Owner-Mod/d.dllx", "d");
  box.write("p/BepInEx/plugins/Owner-Mod/readme.md", "r");
  box.write("p/BepInEx/core/Owner-Mod/k.Dll", "k");
  box.write("p/BepInEx/config/cfg.dll", "config never switched");
  box.write("p/BepInEx/plugins/Other-Mod/o.dll", "other mod");
  box.write("elsewhere/e.dll", "outside");
  fs::create_directory_symlink(box / "elsewhere", profile / "BepInEx/plugins/Owner-Mod/linked");
  const auto before = files_below(profile);

  ASSERT_TRUE(set_mod_enabled(profile, kMod, false));
  const auto off = names_below(profile);
  EXPECT_EQ(off, (std::set<std::string>{
                     "BepInEx/plugins/Owner-Mod/a.dll.old", "BepInEx/plugins/Owner-Mod/sub/B.DLL.old",
                     "BepInEx/plugins/Owner-Mod/c.dll.old.bak", "BepInEx/plugins/Owner-Mod/d.dllx",
                     "BepInEx/plugins/Owner-Mod/readme.md", "BepInEx/core/Owner-Mod/k.Dll.old",
                     "BepInEx/config/cfg.dll", "BepInEx/plugins/Other-Mod/o.dll", "BepInEx/plugins/Owner-Mod/linked"}));
  EXPECT_TRUE(fs::exists(box / "elsewhere/e.dll"));  // the linked folder was not followed

  ASSERT_TRUE(set_mod_enabled(profile, kMod, false));
  EXPECT_EQ(names_below(profile), off);

  ASSERT_TRUE(set_mod_enabled(profile, kMod, true));
  EXPECT_EQ(files_below(profile), before);
  ASSERT_TRUE(set_mod_enabled(profile, kMod, true));
  EXPECT_EQ(files_below(profile), before);

  // A mod without folders, and a mod folder that is itself a link.
  EXPECT_TRUE(set_mod_enabled(profile, "Nobody-Here", false));
  fs::create_directories(profile / "BepInEx/patchers");
  fs::create_directory_symlink(box / "elsewhere", profile / "BepInEx/patchers/Link-Mod");
  ASSERT_TRUE(set_mod_enabled(profile, "Link-Mod", false));
  EXPECT_TRUE(fs::exists(box / "elsewhere/e.dll"));
}

TEST(SwitchingMods, ReinstallKeepsAModSwitchedOff) {
  Sandbox box;
  const fs::path profile = box / "p";
  const fs::path v1 = ZipWriter().add("a.dll", "1").add("plugins/gone.dll", "g").save(box / "v1.zip");
  const fs::path v2 = ZipWriter().add("a.dll", "2").add("patchers/p.dll", "p").save(box / "v2.zip");
  ASSERT_TRUE(install_archive_task(profile, kMod, v1, true));
  EXPECT_EQ(names_below(profile),
            (std::set<std::string>{"BepInEx/plugins/Owner-Mod/a.dll", "BepInEx/plugins/Owner-Mod/gone.dll"}));
  ASSERT_TRUE(install_archive_task(profile, kMod, v2, false));
  EXPECT_EQ(files_below(profile), (std::map<std::string, std::string>{{"BepInEx/plugins/Owner-Mod/a.dll.old", "2"},
                                                                      {"BepInEx/patchers/Owner-Mod/p.dll.old", "p"}}));
}

TEST(RemovingMods, RemovesOnlyTheModsFolders) {
  Sandbox box;
  const fs::path profile = box / "p";
  for (auto sub : kModSubfolders) box.write("p/BepInEx/" + std::string(sub) + "/Owner-Mod/x.dll", "x");
  box.write("p/BepInEx/config/Owner-Mod.cfg", "cfg");
  box.write("p/BepInEx/plugins/Owner-Mod2/y.dll", "y");
  box.write("p/winhttp.dll", "w");
  box.write("elsewhere/e.dll", "outside");
  fs::create_directory_symlink(box / "elsewhere", profile / "BepInEx/plugins/Owner-Mod/linked");
  ASSERT_TRUE(remove_mod_files(profile, kMod));
  EXPECT_EQ(names_below(box.root()),
            (std::set<std::string>{"p/BepInEx/config/Owner-Mod.cfg", "p/BepInEx/plugins/Owner-Mod2/y.dll",
                                   "p/winhttp.dll", "elsewhere/e.dll"}));
  EXPECT_TRUE(remove_mod_files(profile, kMod));

  // A mod folder that is a link: the link goes, its target stays.
  fs::create_directory_symlink(box / "elsewhere", profile / "BepInEx/core/Owner-Mod");
  ASSERT_TRUE(remove_mod_files(profile, kMod));
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile / "BepInEx/core/Owner-Mod")));
  EXPECT_TRUE(fs::exists(box / "elsewhere/e.dll"));
}

TEST(CustomFiles, PlacesDllAndZipFiles) {
  LanguageScope en(true);
  Sandbox box;
  const fs::path profile = box / "p";
  const fs::path cached = box.write("cache/custom/abc.dll", "dll bytes");
  box.write("p/BepInEx/plugins/Custom-My/stale.dll", "old");

  ASSERT_TRUE(install_custom_file_task(profile, "Custom-My", cached, "sub\\My.dll", true));
  EXPECT_EQ(files_below(profile),
            (std::map<std::string, std::string>{{"BepInEx/plugins/Custom-My/My.dll", "dll bytes"}}));

  ASSERT_TRUE(install_custom_file_task(profile, "Custom-My", cached, "My.dll", false));
  EXPECT_EQ(names_below(profile), (std::set<std::string>{"BepInEx/plugins/Custom-My/My.dll.old"}));

  for (std::string_view bad : {"..", "/", "C:", "a/.."}) {
    auto r = install_custom_file_task(profile, "Custom-My", cached, bad, true);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "Invalid file name");
    EXPECT_TRUE(fs::is_directory(profile / "BepInEx/plugins/Custom-My"));
  }

  const fs::path zip = ZipWriter().add("Mod.dll", "z").add("config/z.cfg", "c").save(box / "cache/custom/def.zip");
  ASSERT_TRUE(install_custom_file_task(profile, "Custom-Zipped", zip, "Mod.ZIP", false));
  EXPECT_EQ(box.read("p/BepInEx/plugins/Custom-Zipped/Mod.dll.old"), "z");
  EXPECT_EQ(box.read("p/BepInEx/config/z.cfg"), "c");
}

TEST(CustomFiles, CachePathAndZipNames) {
  EXPECT_TRUE(is_zip_name("a.zip"));
  EXPECT_TRUE(is_zip_name("A.ZIP"));
  EXPECT_FALSE(is_zip_name("a.zip.dll"));
  EXPECT_FALSE(is_zip_name("zip"));
  EXPECT_EQ(custom_file_path("/c", CustomFile{"Mod.ZIP", "ab12", 1}), fs::path("/c/custom/ab12.zip"));
  EXPECT_EQ(custom_file_path("/c", CustomFile{"Mod.dll", "ab12", 1}), fs::path("/c/custom/ab12.dll"));
  EXPECT_EQ(custom_file_path("/c", CustomFile{"Mod", "ab12", 1}), fs::path("/c/custom/ab12.dll"));
}

TEST(LinksInTheProfile, NothingIsWrittenRenamedOrRemovedOutside) {
  LanguageScope en(true);
  struct Case {
    const char* what;
    const char* link;    // below the profile, pointing at the outside folder (or a file in it)
    const char* target;  // below the outside folder; empty: the folder itself
    std::function<Status(const fs::path& profile, const fs::path& box)> run;
    bool refused;
  };
  const auto pack = [](const fs::path& profile, const fs::path& box) {
    return install_bepinex_pack(
        profile,
        ZipWriter().add("Pack/winhttp.dll", "loader").add("Pack/BepInEx/core/x.dll", "core").save(box / "pack.zip"));
  };
  const auto extract = [](const fs::path& profile, const fs::path& box) {
    return extract_package(profile, kMod,
                           ZipWriter().add("a.dll", "new").add("config/x.cfg", "cfg").save(box / "a.zip"));
  };
  const std::vector<Case> cases = {
      {"the pack's loader at a link", "winhttp.dll", "winhttp.dll",
       [](const fs::path& profile, const fs::path& box) {
         return install_bepinex_pack(profile, ZipWriter().add("Pack/winhttp.dll", "loader").save(box / "pack.zip"));
       },
       false},
      {"the pack below a linked BepInEx", "BepInEx", "", pack, true},
      {"a package below linked plugins", "BepInEx/plugins", "", extract, true},
      {"config files below a linked config", "BepInEx/config", "", extract, true},
      {"removing below a linked BepInEx", "BepInEx", "",
       [](const fs::path& profile, const fs::path&) { return remove_mod_files(profile, kMod); }, true},
      {"switching off below linked plugins", "BepInEx/plugins", "",
       [](const fs::path& profile, const fs::path&) { return set_mod_enabled(profile, kMod, false); }, true},
      {"a custom file below linked plugins", "BepInEx/plugins", "",
       [](const fs::path& profile, const fs::path& box) {
         return install_custom_file_task(profile, "Custom-Mine", box / "cached.dll", "Mine.dll", true);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    const fs::path profile = box / "p";
    box.write("cached.dll", "custom");
    box.write("outside/winhttp.dll", "outside");
    box.write("outside/Owner-Mod/a.dll", "outside");
    box.write("outside/plugins/Owner-Mod/a.dll", "outside");
    box.write("outside/Custom-Mine/Mine.dll", "outside");
    const auto before = files_below(box / "outside");
    fs::create_directories((profile / c.link).parent_path());
    fs::create_symlink(box / "outside" / c.target, profile / c.link);

    Status r = c.run(profile, box.root());
    EXPECT_EQ(files_below(box / "outside"), before);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::Io);
      EXPECT_NE(r.error().detail().find("is a symbolic link"), std::string::npos) << r.error().detail();
    } else {
      ASSERT_TRUE(r) << r.error().text();
      // The link gave way to the pack's own file.
      EXPECT_FALSE(fs::is_symlink(profile / c.link));
      EXPECT_EQ(box.read("p/winhttp.dll"), "loader");
    }
  }
}

TEST(BepInExPack, NeverReplacesTheProfilesOwnFiles) {
  Sandbox box;
  const fs::path profile = box / "p";
  box.write("p/profile.json", "the record");
  const fs::path archive = ZipWriter()
                               .add("Pack/winhttp.dll", "loader")
                               .add("Pack/profile.json", "{}")
                               .add("Pack/PROFILE.JSON", "{}")
                               .add("Pack/profile.json.tmp", "{}")
                               .add("Pack/profile.json.tmp/inner.txt", "a folder in the way of every save")
                               .add("Pack/BepInEx/profile.json", "deeper down is no record")
                               .save(box / "pack.zip");
  ASSERT_TRUE(install_bepinex_pack(profile, archive));
  EXPECT_EQ(files_below(profile), (std::map<std::string, std::string>{
                                      {"profile.json", "the record"},
                                      {"winhttp.dll", "loader"},
                                      {"BepInEx/profile.json", "deeper down is no record"},
                                  }));
}

TEST(UnpackLimits, ArchivesBeyondTheCapsAreRefused) {
  LanguageScope en(true);
  Sandbox box;
  const fs::path profile = box / "p";

  // More entries than the cap: refused before anything is written.
  ZipWriter many;
  for (uint64_t i = 0; i <= kPackageUnpackLimits.entries; ++i) many.add("f" + std::to_string(i), "");
  const fs::path crowded = many.save(box / "crowded.zip");
  for (auto run : {+[](const fs::path&p, const fs::path&a) { return extract_package(p, kMod, a); },
                   +[](const fs::path&p, const fs::path&a) { return install_bepinex_pack(p, a); }}) {
    auto r = run(profile, crowded);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Invalid zip archive: archive holds more than 50000 entries");
    EXPECT_FALSE(fs::exists(profile / "BepInEx/plugins"));
  }

  // Sizes stated above the cap: refused before anything is written.
  ZipWriter stated;
  stated.add("winhttp.dll", "w");
  for (int i = 0; i < 5; ++i) {
    ZipItem item;
    item.name = "huge" + std::to_string(i) + ".bin";
    item.data = "x";
    item.stated_size = 4'000'000'000u;
    stated.add(item);
  }
  const fs::path huge = stated.save(box / "huge.zip");
  auto r = install_bepinex_pack(profile, huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Zip);
  EXPECT_EQ(r.error().detail(), "archive unpacks to more than 17179869184 bytes");
  EXPECT_FALSE(fs::exists(profile / "winhttp.dll"));

  // Inflated bytes count whatever the archive states: the unpacking stops at the cap.
  ZipItem liar;
  liar.name = "bomb.bin";
  liar.data = std::string(1 << 20, '\0');
  liar.stated_size = 10;
  const fs::path bomb = ZipWriter().add("first.dll", "1").add(liar).save(box / "bomb.zip");
  r = extract_package(profile, kMod, bomb, UnpackLimits{10, 64 * 1024});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "archive unpacks to more than 65536 bytes");
  EXPECT_LE(fs::file_size(profile / "BepInEx/plugins/Owner-Mod/bomb.bin"), 64u * 1024);
  EXPECT_EQ(box.read("p/BepInEx/plugins/Owner-Mod/first.dll"), "1");
}
