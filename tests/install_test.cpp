/*
 * Runs the code that installs, switches, removes and recovers mods against real files in a sandbox
 * folder and compares what lies on disk afterwards with what should be there. Most tests build a
 * small archive, bring a profile into a known state, snapshot it, run one operation and compare
 * the trees, so a stray file counts as much as a missing one. Failure tests reach into an install
 * through named crash points: a hook either kills a child process there or disturbs the staging
 * folder in this process. Such hooks take only the point's name, so they share counters and paths
 * through variables at file level, which have to be set before the install under test runs. The
 * profile helpers do their own installs first, before a hook is in force.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "core/crash_point.hpp"
#include "core/util.hpp"
#include "install/mod_files.hpp"
#include "install/staging.hpp"
#include "support/child.hpp"
#include "support/sandbox.hpp"
#include "support/zip_writer.hpp"

using namespace tovik;
using namespace tovik::test;

namespace {

// The full name most tests install under; it is also the name of the mod's own folder below each
// loader folder, such as BepInEx/plugins/Owner-Mod.
constexpr std::string_view kMod = "Owner-Mod";

// Every regular file below `dir` (relative, "/" separated) with its content.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  // Folders have no entry of their own, so an empty folder leaves no trace in the result; tests
  // that must notice one use tree_below or ask for the folder directly.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // With the error_code overloads a missing folder gives an empty map instead of an exception, so
  // a test may ask for a profile that was never made. Links to folders are not entered, which is
  // the iterator's default.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // This has to come before the regular file check, because is_regular_file follows links and
    // would report a link to a file with the content of its target.
    if (it->is_symlink()) {
      out[it->path().lexically_relative(dir).generic_string()] = "<link>";
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      out[it->path().lexically_relative(dir).generic_string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// For tests where the place matters and the bytes do not; links are included, since files_below
// lists them too.
std::set<std::string> names_below(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& [k, v] : files_below(dir)) out.insert(k);
  return out;
}

}  // namespace

// Entry names may come with either slash, and the result has forward slashes and no "." or empty
// parts. A name is refused when it is absolute, has a drive, a ".." part, or nothing left once
// cleaned. A drive is one letter and a colon, so "ab:c/d" and "1:/x.dll" pass as ordinary names,
// while "c:x.dll" does not. Dots count only as a whole part: "..a/b.." passes.
TEST(SafeRelativePath, FollowsWindowsPathRules) {
  struct Case {
    std::string_view name;
    // No value means that the name has to be refused.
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
      // An ASSERT, not an EXPECT, because the next lines dereference the result.
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->generic_string(), *c.want) << c.name;
      EXPECT_TRUE(got->is_relative());
    } else {
      // The streamed text is evaluated only when the check fails, which is just when there is a
      // path to print.
      EXPECT_FALSE(got) << c.name << " gave " << got->generic_string();
    }
  }
}

// The first part of a name picks the loader folder in any case of letters, after an optional
// "BepInEx/" that has to be spelled exactly so: "bepinex/plugins/d.dll" therefore lands in the
// plugins folder with its whole path kept. What matches no loader folder goes to plugins. The
// package's description files are dropped at its top level only, so docs/README.md is kept.
TEST(ExtractPackage, RoutesEntriesIntoTheLoaderFolders) {
  Sandbox box;
  const fs::path profile = box / "p";
  box.write("p/BepInEx/config/kept.cfg", "user's");
  // Leftovers of an earlier version in two loader folders. They are absent from the expected map
  // below, so the test fails if the install merges into a mod folder instead of replacing it.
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
  // Folder entries, one ending in each kind of slash. Neither may turn into a file, which the
  // comparison of the whole tree would show.
  zip.add_dir("plugins/");
  zip.add_dir("folder\\");
  // The content repeats the entry's name, so two entries that swapped places would be noticed
  // although both targets exist.
  for (auto& [name, _] : table) zip.add(name, "data of " + name);
  const fs::path archive = zip.save(box / "a.zip");

  ASSERT_TRUE(extract_package(profile, kMod, archive));

  // The user's file is expected with its old content, although the archive holds a config/kept.cfg
  // too: a config file already there wins.
  std::map<std::string, std::string> want{{"BepInEx/config/kept.cfg", "user's"}};
  for (auto& [name, target] : table)
    if (!target.empty()) want[target] = "data of " + name;
  EXPECT_EQ(files_below(profile), want);
  // Nothing escaped the profile folder.
  std::set<std::string> all{"a.zip"};
  // The comparison covers the whole sandbox, so the archive itself has to be listed beside the
  // profile's files.
  for (auto& [k, v] : want) all.insert("p/" + k);
  EXPECT_EQ(names_below(box.root()), all);
}

// Of two entries with one name the later wins in a mod folder, but the earlier wins in config,
// because there the second finds a file already present and leaves it alone.
TEST(ExtractPackage, RepeatedNamesAndLinksAndWideFiles) {
  Sandbox box;
  const fs::path profile = box / "p";
  std::string big(300'000, '\0');
  // Gives varied bytes instead of one repeated value, the cast keeping the low eight bits: i = 5
  // gives 39595 >> 5 = 1237, whose low byte is 213.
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
  // Asked together with the check for a link, because is_regular_file follows links and would also
  // be true for a link to an existing file.
  EXPECT_TRUE(fs::is_regular_file(mod / "link.dll"));
  EXPECT_EQ(box.read("p/BepInEx/plugins/Owner-Mod/link.dll"), "/etc/passwd");
  EXPECT_EQ(box.read("p/BepInEx/plugins/Owner-Mod/big.bin"), big);
}

// A link whose target is missing looks like a free name to a check that follows links, and opening
// it for writing would create the target outside the profile.
TEST(ExtractPackage, ConfigIsNeverWrittenThroughALink) {
  Sandbox box;
  const fs::path profile = box / "p";
  box.write("outside.cfg", "untouched");
  fs::create_directories(profile / "BepInEx/config");
  // The target must not exist here: that is what makes the link dangling, and its later absence is
  // the proof that nothing was written through it.
  fs::create_symlink(box / "missing-target.cfg", profile / "BepInEx/config/x.cfg");
  const fs::path archive = ZipWriter().add("config/x.cfg", "from archive").save(box / "a.zip");
  ASSERT_TRUE(extract_package(profile, kMod, archive));
  EXPECT_FALSE(fs::exists(box / "missing-target.cfg"));
}

namespace {

// A profile as an install found it: the user's own config file, and unless `fresh` version 1
// of Owner-Mod (two loader folders and the config file it added), switched off when `off`.
fs::path profile_with_version_one(const Sandbox& box, bool fresh, bool off) {
  // The archives these helpers save lie in the sandbox beside the profile, so they never show up
  // in a snapshot of the profile.
  const fs::path profile = box / "p";
  box.write("p/profile.json", "{}");
  box.write("p/BepInEx/config/user.cfg", "user's");
  if (!fresh) {
    // Each entry has a part in the update tests: a.dll gets new content, old.dll and the patchers
    // folder have no successor, and config/mod.cfg has to survive an archive that brings its own.
    const fs::path v1 = ZipWriter()
                            .add("a.dll", "1")
                            .add("old.dll", "old")
                            .add("patchers/p.dll", "p1")
                            .add("config/mod.cfg", "from 1")
                            .save(box / "v1.zip");
    // An EXPECT, since ASSERT macros return without a value and cannot be used in a function that
    // returns a path.
    EXPECT_TRUE(install_archive_task(profile, kMod, v1, !off));
  }
  return profile;
}

}  // namespace

// Six kinds of bad archive, each tried on a profile without the mod, with the mod switched on and
// with it switched off, which makes 18 runs. Each run has to fail with the right error and leave
// the profile's tree as it was.
TEST(ExtractPackage, AFailedInstallOrUpdateChangesNothing) {
  // Error texts depend on the language in force, and the expected ones are English.
  LanguageScope en(true);
  // Each archive would bring new files to every place an install writes (a mod folder the
  // old version had, one it lacked, a new config file), and fails at its end.
  const auto good_start = [] {
    // Returns a new writer on each call, so every case adds its own failing entry to a copy and
    // none sees another's.
    return ZipWriter()
        .add("config/new.cfg", "new")
        .add("config/sub/deep.cfg", "new")
        .add("a.dll", "2")
        .add("core/k.dll", "k");
  };
  struct Case {
    const char* what;
    std::function<std::string()> bytes;  // nothing: no file at all
    ErrorKind kind;
    std::string detail;  // its start
    UnpackLimits limits = kPackageUnpackLimits;
  };
  ZipItem odd{.name = "odd.dll", .data = "x", .deflate = false};
  // One mebibyte of zeros that claims to be 10 bytes. By stated sizes the whole archive comes to
  // 18 bytes, far below the case's cap of 65536, so only counting the bytes as they are inflated
  // can stop it.
  ZipItem liar{.name = "bomb.bin", .data = std::string(1 << 20, '\0'), .stated_size = 10};
  const std::vector<Case> cases = {
      {"a wrong CRC in the last entry",
       [&] { return good_start().add_bad_crc("z.dll", std::string(20000, 'x')).bytes(); }, ErrorKind::Io,
       "Invalid checksum"},
      {"an archive cut short",
       [&] {
         // A zip is read from the end record at its tail, 22 bytes long when it has no comment.
         // Cutting 30 bytes takes that record away, so the directory of entries cannot be found
         // although the entries themselves are still there.
         const std::string whole = good_start().add("z.dll", std::string(20000, 'z')).bytes();
         return whole.substr(0, whole.size() - 30);
       },
       ErrorKind::Zip, "invalid Zip archive: "},
      {"no zip archive at all", [] { return std::string("<!DOCTYPE html><html>captive portal</html>"); },
       ErrorKind::Zip, "invalid Zip archive: "},
      {"a missing archive", nullptr, ErrorKind::Io, ""},
      {"an entry of a method the reader does not know",
       [&] {
         std::string bytes = good_start().add(odd).bytes();
         // The last entry's method, in its local header and in its central header.
         const size_t local = bytes.rfind("PK\x03\x04");
         // Searching from the back finds the headers of the entry added last, so the good entries
         // before it stay readable.
         const size_t central = bytes.rfind("PK\x01\x02");
         // The method is a little-endian field of two bytes, at offset 8 of a local header and at
         // offset 10 of a central one. Setting the low byte is enough, and both headers are
         // changed so that they agree.
         bytes[local + 8] = 18;
         bytes[central + 10] = 18;
         return bytes;
       },
       ErrorKind::Zip, "unsupported Zip archive: "},
      {"more inflated bytes than the cap", [&] { return good_start().add(liar).bytes(); }, ErrorKind::Zip,
       "archive unpacks to more than 65536 bytes", UnpackLimits{10, 64 * 1024}},
  };
  for (const Case& c : cases) {
    for (const bool fresh : {true, false}) {
      for (const bool off : {false, true}) {
        // A profile without the mod has nothing to switch off, and the helper ignores `off` there,
        // so this would only repeat a run.
        if (fresh && off) continue;
        SCOPED_TRACE(std::string(c.what) + (fresh ? ", fresh install"
                                            : off ? ", update of a switched-off mod"
                                                  : ", update"));
        Sandbox box;
        const fs::path profile = profile_with_version_one(box, fresh, off);
        // Taken after version 1 is in place, so for an update "unchanged" means that the old
        // version is still complete, in its switched state.
        const auto before = tree_below(profile);
        const fs::path archive = c.bytes ? box.write("a.zip", c.bytes()) : box / "absent.zip";

        // install_archive_task takes no limits, so the case with a small cap goes to
        // extract_package directly; the byte cap tells the two apart.
        Status r = c.limits.bytes == kPackageUnpackLimits.bytes ? install_archive_task(profile, kMod, archive, !off)
                                                                : extract_package(profile, kMod, archive, c.limits);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        // Only the start is compared, since the rest may carry more about the cause. The missing
        // archive has an empty start, which matches any text, so there the kind alone decides.
        EXPECT_TRUE(r.error().detail().starts_with(c.detail)) << r.error().detail();
        // The same files with the same bytes, no folder more: nothing of the package, no
        // staging folder.
        EXPECT_EQ(tree_below(profile), before);
      }
    }
  }
}

namespace {

// An older pack at the profile root: the loader, the core, and the user's changed config.
fs::path profile_with_pack_one(const Sandbox& box) {
  const fs::path profile = box / "p";
  box.write("p/profile.json", "{}");
  // The files sit below "Pack/", the folder that holds winhttp.dll, and land at the profile root
  // without that prefix. only1.dll has no counterpart in the second pack.
  const fs::path v1 = ZipWriter()
                          .add("Pack/winhttp.dll", "loader 1")
                          .add("Pack/doorstop_config.ini", "ini 1")
                          .add("Pack/BepInEx/core/BepInEx.dll", "core 1")
                          .add("Pack/BepInEx/core/only1.dll", "only in 1")
                          .save(box / "pack1.zip");
  EXPECT_TRUE(install_bepinex_pack(profile, v1));
  // Written after the install, so it belongs to the user and not to the pack; the second pack
  // brings a file of the same name.
  box.write("p/BepInEx/config/BepInEx.cfg", "user's");
  return profile;
}

// What installing over `profile_with_version_one` or `profile_with_pack_one` runs.
using Install = std::function<Status(const fs::path& profile, const Sandbox& box)>;

// Laid over version 1 this makes four moves: the plugins folder is replaced, the core folder and
// config/new/deep.cfg come in, and the patchers folder is taken away. config/mod.cfg makes none,
// as that file already exists. The hooks further down count on the first and the last of these.
ZipWriter version_two() {
  return ZipWriter()
      .add("a.dll", "2")
      .add("core/k.dll", "k")
      .add("config/mod.cfg", "from 2")
      .add("config/new/deep.cfg", "new");
}
const Install kUpdate = [](const fs::path& profile, const Sandbox& box) {
  return install_archive_task(profile, kMod, version_two().save(box / "v2.zip"), true);
};
// Replaces three files of the first pack, adds one in a folder that did not exist, and offers a
// config file that the user already has.
ZipWriter pack_two() {
  return ZipWriter()
      .add("Pack/winhttp.dll", "loader 2")
      .add("Pack/doorstop_config.ini", "ini 2")
      .add("Pack/BepInEx/core/BepInEx.dll", "core 2")
      .add("Pack/BepInEx/core/new/only2.dll", "only in 2")
      .add("Pack/BepInEx/config/BepInEx.cfg", "pack's");
}
const Install kPackUpdate = [](const fs::path& profile, const Sandbox& box) {
  return install_bepinex_pack(profile, pack_two().save(box / "pack2.zip"));
};

}  // namespace

// A package of nothing but its description (a modpack: a manifest, an icon, a readme) stages
// no file: installed switched on or off, in place of a version that had files, it takes that
// version's folders away and leaves nothing else behind.
TEST(ExtractPackage, APackageOfNoFilesOfItsOwnTakesTheOldVersionAway) {
  // The switch state matters because version 1's files are named differently in the two runs, and
  // both sets have to go.
  for (const bool off : {false, true}) {
    SCOPED_TRACE(off ? "switched off" : "switched on");
    Sandbox box;
    const fs::path profile = profile_with_version_one(box, false, off);
    const fs::path pack =
        ZipWriter().add("manifest.json", "{}").add("icon.png", "png").add("README.md", "# Pack").save(box / "pack.zip");
    ASSERT_TRUE(install_archive_task(profile, kMod, pack, !off));
    // config/mod.cfg came with version 1 but stays: config files are shared with the user and are
    // not taken away with the version that added them.
    EXPECT_EQ(names_below(profile), (std::set<std::string>{"profile.json", "BepInEx/config/user.cfg",
                                                           "BepInEx/config/mod.cfg"}));
    // names_below sees files only, so an empty staging folder left behind would slip past the
    // check above; the profile's own listing shows it.
    for (const auto& item : fs::directory_iterator(profile))
      EXPECT_FALSE(item.path().filename().string().starts_with(".staging-")) << item.path();
  }
}

// The full disk is played by a limit of 100,000 bytes per file in a child process, which a file of
// 300,000 bytes runs into while it is being written. The install has to clean up by itself, with
// no recovery step afterwards.
TEST(Staging, AFullDiskChangesNothing) {
  LanguageScope en(true);
  // Zeros inflate far beyond their size in the archive, past the child's file limit.
  const std::string zeros(300'000, '\0');
  const std::vector<std::pair<const char*, Install>> cases = {
      {"an update",
       [&](const fs::path& profile, const Sandbox& box) {
         // The archive is saved inside the child, under the same limit. That works only because
         // the zeros shrink to far less than 100,000 bytes.
         return install_archive_task(profile, kMod, version_two().add("z.bin", zeros).save(box / "v2.zip"), true);
       }},
      {"the pack over an older one",
       [&](const fs::path& profile, const Sandbox& box) {
         return install_bepinex_pack(profile, pack_two().add("Pack/z.bin", zeros).save(box / "pack2.zip"));
       }},
      {"a custom file",
       [&](const fs::path& profile, const Sandbox& box) {
         // Copies a file that is already at full size, so here the limit is met while copying and
         // not while inflating.
         return install_custom_file_task(profile, kMod, box / "big.dll", "Big.dll", true);
       }},
  };
  for (const auto& [what, run] : cases) {
    SCOPED_TRACE(what);
    Sandbox box;
    // Written by the parent, where the limit does not apply; the child could not create it.
    box.write("big.dll", zeros);
    // The pack case needs an older pack to update, the others an older mod; the case's name
    // decides which.
    const fs::path profile = std::string_view(what).starts_with("the pack")
                                 ? profile_with_pack_one(box)
                                 : profile_with_version_one(box, false, false);
    const auto before = tree_below(profile);
    // The limit would otherwise stay on the test program itself. The child hands its outcome back
    // as text, so "installed" or the error is all the parent learns besides the files on disk.
    const ChildEnd end = run_in_child(
        [&] {
          Status r = run(profile, box);
          return r ? std::string("installed") : r.error().text();
        },
        100'000);
    EXPECT_TRUE(end.said.starts_with("File error: File too large")) << end.said;
    EXPECT_EQ(tree_below(profile), before);
  }
}

namespace {

// Which move to die at, counted from 0. It is set inside the child, so the parent's copy keeps its
// value.
size_t kill_at = 0;
// Never reset: the hook runs only in children, so the parent's copy stays at 0 and each child
// starts counting from there.
size_t moves_seen = 0;
void kill_here(std::string_view point) {
  // The counter rises only at "stage move" points, because the second half is skipped for others.
  // With kill_at = 2 the process dies before its third move. SIGKILL cannot be caught, so no
  // destructor or cleanup runs, as in a real crash.
  if (point == "stage move" && moves_seen++ == kill_at) ::raise(SIGKILL);
}

}  // namespace

// The program killed between any two of an install's moves into place: the next start puts
// the profile back as it was before the install.
TEST(Staging, AKillBetweenAnyTwoMovesIsUndoneAtTheNextStart) {
  // `start` builds the profile in the parent without a hook, and `run` is the operation killed in
  // the child.
  struct Case {
    const char* what;
    std::function<fs::path(const Sandbox&)> start;
    Install run;
  };
  const std::vector<Case> cases = {
      {"an update", [](const Sandbox& box) { return profile_with_version_one(box, false, false); }, kUpdate},
      {"a fresh install", [](const Sandbox& box) { return profile_with_version_one(box, true, false); }, kUpdate},
      {"the pack over an older one", profile_with_pack_one, kPackUpdate},
      {"a switch over stale names",
       [](const Sandbox& box) {
         const fs::path profile = profile_with_version_one(box, false, false);
         // The names a switch off needs are already taken, so the kill can also fall where a stale
         // file has been moved out of the way but the renamed one is not yet in.
         box.write("p/BepInEx/plugins/Owner-Mod/a.dll.old", "stale");
         box.write("p/BepInEx/patchers/Owner-Mod/p.dll.old", "stale");
         return profile;
       },
       [](const fs::path& profile, const Sandbox&) { return set_mod_enabled(profile, kMod, false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t kills = 0;
    // Each round kills one move later, until the child gets through. An update of four moves is
    // killed for k = 0 to 3 and finishes at k = 4. The bound of 100 only keeps a fault from
    // looping without end.
    for (size_t k = 0; k < 100; ++k) {
      // A new sandbox per round, so no round starts from what an earlier recovery left.
      Sandbox box;
      const fs::path profile = c.start(box);
      const auto before = tree_below(profile);
      const ChildEnd end = run_in_child([&] {
        kill_at = k;
        set_crash_point_hook(kill_here);
        Status r = c.run(profile, box);
        return r ? std::string("installed") : r.error().text();
      });
      // Not being killed means that k has passed the last move; then the operation has to have
      // succeeded, since any other end would hide moves that were never tried.
      if (!end.killed) {
        EXPECT_EQ(end.said, "installed");
        break;
      }
      ++kills;
      // Runs in the parent after the child's death, as the next start of the program would. A
      // staging folder whose owner still runs would be left alone.
      recover_stages(profile);
      EXPECT_EQ(tree_below(profile), before) << "killed before move " << k;
    }
    // Guards against an empty pass: were the crash point never reached, the first child would
    // finish at once and nothing would have been tested.
    EXPECT_GE(kills, 3u);
  }
}

namespace {

// The profile the hooks below work on, passed this way because a hook receives nothing but the
// point's name.
fs::path blocked_profile;
// Counts the moves of the install under test. These hooks run in this process, so the test sets it
// back to 0 before each case.
size_t moves_made = 0;

// The staging folder's name is not known beforehand, so it is found by its prefix; without one the
// result is an empty path.
fs::path stage_in(const fs::path& profile) {
  for (const auto& item : fs::directory_iterator(profile))
    if (item.path().filename().string().starts_with(".staging-")) return item.path();
  return {};
}

// Before the update's last move (taking version 1's patchers folder away, after its plugins
// folder was replaced): something else takes the place that folder was to go to.
void block_last_move(std::string_view point) {
  // Lets the first three moves through and acts before the fourth. Other points return before the
  // counter is touched, as the left side already decides.
  if (point != "stage move" || moves_made++ != 3) return;
  fs::create_directories(stage_in(blocked_profile) / "old/BepInEx/patchers");
  // A plain file under the very name the old folder is to be moved to, so the move fails with
  // "File exists" when three others have already been made and have to be undone.
  std::ofstream(stage_in(blocked_profile) / "old/BepInEx/patchers/Owner-Mod") << "in the way";
}

// Before the update's first move: the staged new plugins folder goes, so that the move that
// replaces the old one fails once the old one is out.
void lose_staged_plugins(std::string_view point) {
  // The comparison is with the count before it rises, so this acts once, on the first move.
  if (point == "stage move" && moves_made++ == 0)
    fs::remove_all(stage_in(blocked_profile) / "new/BepInEx/plugins/Owner-Mod");
}

}  // namespace

// Unlike after a kill, the program lives on here, so the failing install has to restore the
// profile itself before it returns; recover_stages is not called.
TEST(Staging, AFailedMoveUndoesTheMovesBeforeIt) {
  struct Case {
    const char* what;
    void (*hook)(std::string_view);
    const char* error;
  };
  for (const Case& c : {Case{"the last move finds its place taken", block_last_move, "File exists"},
                        Case{"a replace fails once the old item is out", lose_staged_plugins,
                             "No such file or directory"}}) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    const fs::path profile = profile_with_version_one(box, false, false);
    const auto before = tree_below(profile);
    // The hook goes in only now, after version 1 was installed, because that install makes moves
    // too and would use up the count.
    blocked_profile = profile;
    moves_made = 0;
    set_crash_point_hook(c.hook);
    Status r = kUpdate(profile, box);
    // Taken out before the checks, since a failed ASSERT leaves the test and the hook would then
    // act on the installs of later tests.
    set_crash_point_hook(nullptr);
    ASSERT_FALSE(r);
    // Just the start is compared; the system's error number may follow it.
    EXPECT_TRUE(r.error().detail().starts_with(c.error)) << r.error().detail();
    EXPECT_EQ(tree_below(profile), before);
  }
}

// An update puts the new version's folders in place of the old ones whole: a folder the new
// version no longer has goes, and so do the old version's files it no longer has; only the
// config files already there stay as they are.
TEST(Staging, AnUpdateTakesAwayWhatTheNewVersionLacks) {
  Sandbox box;
  const fs::path profile = profile_with_version_one(box, false, false);
  ASSERT_TRUE(kUpdate(profile, box));
  // Both directions count: old.dll and p.dll of version 1 may not be listed, and mod.cfg still
  // says "from 1" although version 2 brought its own.
  EXPECT_EQ(files_below(profile), (std::map<std::string, std::string>{
                                      {"profile.json", "{}"},
                                      {"BepInEx/config/user.cfg", "user's"},
                                      {"BepInEx/config/mod.cfg", "from 1"},
                                      {"BepInEx/config/new/deep.cfg", "new"},
                                      {"BepInEx/plugins/Owner-Mod/a.dll", "2"},
                                      {"BepInEx/core/Owner-Mod/k.dll", "k"},
                                  }));
  // Asked separately, because an emptied folder would not appear in files_below.
  EXPECT_FALSE(fs::exists(profile / "BepInEx/patchers/Owner-Mod"));
}

// A kill after an update's moves leaves them to be undone; meanwhile the user put a folder of
// their own where the update's plugins folder stood, the update's moved away or deleted (its
// inode number then free to be given again). The undo leaves the user's folder alone (it is
// not the item the move brought in) and undoes the rest.
TEST(Staging, UndoLeavesAnItemThatIsNotTheOneItsMovePlaced) {
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted" : "moved away");
    Sandbox box;
    const fs::path profile = profile_with_version_one(box, false, false);
    // Not const, unlike in the other tests: the user's later step is worked into it before the
    // comparison.
    auto expected = tree_below(profile);
    const ChildEnd end = run_in_child([&] {
      set_crash_point_hook([](std::string_view point) {
        // Another point than "stage move": it is reached once the moves are made, while the
        // staging folder with the old items is still there.
        if (point == "stage moved") ::raise(SIGKILL);
      });
      Status r = kUpdate(profile, box);
      return r ? std::string("installed") : r.error().text();
    });
    ASSERT_TRUE(end.killed) << end.said;
    struct statx st {};
    // A deleted folder's inode number may be given to the user's new one, so then only the birth
    // time tells them apart. The mask says whether the file system filled that field in. In the
    // other case the moved folder still holds its inode, so the check is not needed; that case
    // runs first and is not lost by the skip.
    if (deleted && (::statx(AT_FDCWD, box.root().c_str(), 0, STATX_BTIME, &st) != 0 || !(st.stx_mask & STATX_BTIME)))
      GTEST_SKIP() << "this file system keeps no birth times, which tell a new folder from a deleted one";
    if (deleted) {
      fs::remove_all(profile / "BepInEx/plugins/Owner-Mod");
    } else {
      // A rename keeps the folder's identity, and the target is outside the profile, so it does
      // not show in the comparison.
      fs::rename(profile / "BepInEx/plugins/Owner-Mod", box / "aside");
    }
    box.write("p/BepInEx/plugins/Owner-Mod/mine.dll", "mine");

    recover_stages(profile);
    // Version 1's files cannot return to a place that is taken. The closing slash in the prefix
    // leaves the entry of the folder itself in the map, since the user's folder has the same name.
    std::erase_if(expected, [](const auto& item) { return item.first.starts_with("BepInEx/plugins/Owner-Mod/"); });
    expected["BepInEx/plugins/Owner-Mod/mine.dll"] = "mine";
    EXPECT_EQ(tree_below(profile), expected);
  }
}

TEST(Staging, TheNextStartRemovesWhatAKillLeftWhileUnpacking) {
  Sandbox box;
  const fs::path profile = profile_with_version_one(box, false, false);
  const auto before = tree_below(profile);
  const ChildEnd end = run_in_child([&] {
    auto stage = Stage::create(profile);
    if (!stage) return stage.error().text();
    // The state of an install killed halfway: files lie in the staging folder, one of them cut
    // off, and no move has been made. staged() gives a path relative to the profile, hence the
    // "p/" in front.
    box.write("p/" + stage->staged("BepInEx/plugins/Owner-Mod/half.dll").generic_string(), "hal");
    box.write("p/" + stage->staged("BepInEx/config/new.cfg").generic_string(), "new");
    ::raise(SIGKILL);
    return std::string("not killed");
  });
  ASSERT_TRUE(end.killed) << end.said;
  // A running install's staging folder is left to it.
  auto running = Stage::create(profile);
  ASSERT_TRUE(running);
  box.write("p/" + running->staged("x.dll").generic_string(), "x");

  recover_stages(profile);
  auto after = tree_below(profile);
  // The parent of staged() is the staging folder itself. An erase count of 1 proves that it
  // survived the recovery.
  EXPECT_EQ(after.erase(running->staged().parent_path().generic_string()), 1u);
  // With the running install's own files out of the map, whatever else is left over would have to
  // come from the killed child.
  std::erase_if(after, [&](const auto& item) {
    return item.first.starts_with(running->staged().parent_path().generic_string() + "/");
  });
  EXPECT_EQ(after, before);
}

// Only folders of exactly the program's making go: its name shape, with its marker or its
// journal inside (or nothing at all). A user's folders of other shapes stay, whatever they hold.
TEST(Staging, OnlyTheProgramsOwnStagingFoldersAreRemoved) {
  Sandbox box;
  const fs::path profile = profile_with_version_one(box, false, false);
  // Four near misses: a name that is no id, a right name whose content is not the program's, an id
  // in capital letters and one with 17 digits instead of 16. The last two hold the marker and
  // still have to stay.
  box.write("p/.staging-notes/todo.txt", "mine");
  box.write("p/.staging-0123456789abcdef/notes.txt", "mine too");
  box.write("p/.staging-0123456789ABCDEF/" + std::string(kStageMarker), "");
  box.write("p/.staging-0123456789abcdef0/" + std::string(kStageMarker), "");
  // The snapshot divides the test: what was written before it has to stay, and the staging folders
  // made after it have to go.
  const auto before = tree_below(profile);
  box.write("p/.staging-fedcba9876543210/" + std::string(kStageMarker), "");
  box.write("p/.staging-fedcba9876543210/new/BepInEx/plugins/Owner-Mod/a.dll", "half");
  // An older version's update killed after its moves: its journal, without the identities of
  // what it moved in, is still undone.
  const fs::path older = profile / ".staging-00000000000000aa";
  // Rebuilds by hand what a replace leaves behind: the old folder under old/, nothing more under
  // new/, and the new folder in the profile.
  fs::create_directories(older / "old/BepInEx/plugins");
  fs::create_directories(older / "new/BepInEx/plugins");
  fs::rename(profile / "BepInEx/plugins/Owner-Mod", older / "old/BepInEx/plugins/Owner-Mod");
  box.write("p/BepInEx/plugins/Owner-Mod/a.dll", "2");
  // One journal record: a letter, the item's path and a closing zero byte. The zero is added as a
  // char because a string made from a literal would end before it.
  box.write("p/.staging-00000000000000aa/moves", std::string("RBepInEx/plugins/Owner-Mod") + '\0');
  // Of the right shape and empty, which is enough for it to be removed.
  fs::create_directories(profile / ".staging-00000000000000bb");

  recover_stages(profile);
  EXPECT_EQ(tree_below(profile), before);
}

// Settling touches only folders the program works in. A creation's marker counts only in a
// folder named by an id of the shape the program draws, and staging folders are settled only
// where profile.json names the folder itself: the user's copies of a profile folder, made
// while the program worked in it, stay as they are, while a profile of another accepted id
// has its killed change settled.
TEST(Staging, SettlingTouchesOnlyFoldersTheProgramWorksIn) {
  Sandbox box;
  // Removed: the whole profile folder is gone. Settled: only its staging folder is gone. Kept:
  // nothing in it has changed.
  enum Outcome { Removed, Settled, Kept };
  struct Case {
    std::string folder, id;  // the folder under profiles/, the id its profile.json names
    bool creating;           // holds a creation's marker, which no running maker holds
    Outcome outcome;
  };
  // An id of the drawn shape is 12 lower-case hexadecimal digits, so "abcdef012345x" and
  // "DEADBEEF0123" fail on a digit and on case. "keep" is not of that shape but is an accepted id,
  // which is enough to settle a change. MyBackup and MyBackup2 are named differently from the id
  // inside them, as a copied folder would be.
  const Case cases[] = {
      {"0123456789ab", "0123456789ab", true, Removed},  // a join or an import killed
      {"MyBackup", "0123456789ab", true, Kept},
      {"abcdef012345x", "abcdef012345x", true, Kept},
      {"DEADBEEF0123", "DEADBEEF0123", true, Kept},
      {"abcdef123456", "abcdef123456", false, Settled},  // a change killed
      {"keep", "keep", false, Settled},
      {"MyBackup2", "abcdef123456", false, Kept},
  };
  const std::string stage = ".staging-0123456789abcdef";
  for (const Case& c : cases) {
    const std::string dir = "data/profiles/" + c.folder;
    box.write(dir + "/profile.json", R"({"id":")" + c.id + R"(","name":")" + c.folder + R"(","createdAt":"t"})");
    box.write(dir + "/notes.txt", "mine");
    if (c.creating) {
      box.write(dir + "/" + std::string(kCreatingMarker), "");
    } else {
      box.write(dir + "/" + stage + "/" + std::string(kStageMarker), "");
      box.write(dir + "/" + stage + "/new/BepInEx/plugins/Owner-Mod/a.dll", "half");
    }
  }
  std::map<std::string, std::map<std::string, std::string>> before;
  // Taken for all folders before the single settling run, which goes over the whole data folder at
  // once.
  for (const Case& c : cases) before[c.folder] = tree_below(box / "data/profiles" / c.folder);

  settle_profiles(box / "data");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path dir = box / "data/profiles" / c.folder;
    if (c.outcome == Removed) {
      EXPECT_FALSE(fs::exists(dir));
      continue;
    }
    auto expected = before[c.folder];
    if (c.outcome == Settled) {
      // The prefix has no slash at its end, so the entry of the staging folder goes together with
      // everything below it.
      std::erase_if(expected, [&](const auto& item) { return item.first.starts_with(stage); });
    }
    EXPECT_EQ(tree_below(dir), expected);
  }
  // What stays is listed: a marker that does not count hides nothing either.
  const auto profiles = list_profiles(box / "data");
  ASSERT_TRUE(profiles);
  // A multiset keeps repeats, so a profile listed twice would fail the comparison. Six of the
  // seven remain, all but the removed one.
  std::multiset<std::string> listed;
  for (const Profile& p : *profiles) listed.insert(p.name);
  EXPECT_EQ(listed, (std::multiset<std::string>{"DEADBEEF0123", "MyBackup", "MyBackup2", "abcdef012345x",
                                                "abcdef123456", "keep"}));
}

TEST(ModNameGuard, NamesThatAreNoFullNamesNeverReachTheDisk) {
  LanguageScope en(true);
  Sandbox box;
  const fs::path profile = box / "p";
  box.write("victim/keep.dll", "keep");
  box.write("p/BepInEx/victim/keep.dll", "keep");
  const fs::path archive = ZipWriter().add("a.dll", "a").save(box / "a.zip");

  // Besides climbing paths there are names that are merely malformed: one dash too many, nothing
  // after the dash, and no name at all.
  for (std::string_view name : {"../x", "../../victim", "..", "Owner-Mod/../..", "a-b-c", "Owner-", ""}) {
    auto r = extract_package(profile, name, archive);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), "Invalid mod name: " + std::string(name));
    EXPECT_FALSE(install_archive_task(profile, name, archive, true));
    EXPECT_FALSE(install_custom_file_task(profile, name, archive, "a.dll", true));
    // Nothing can be installed under such a name, so switching and removing find nothing to do and
    // report success, while the installs above report an error.
    EXPECT_TRUE(set_mod_enabled(profile, name, false));
    EXPECT_TRUE(remove_mod_files(profile, name));
  }
  EXPECT_EQ(names_below(box.root()), (std::set<std::string>{"a.zip", "victim/keep.dll", "p/BepInEx/victim/keep.dll"}));
}

// The first entry named winhttp.dll fixes the pack's root, here "Pack/", even when written with a
// backslash. Entries outside it, such as the icon and the second loader under Other/, are left
// out, and so is the one that climbs out with "..".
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
  // The pack's own name sends this call down the pack's path instead of to a mod folder. It is
  // installed with the switch off, yet no file is renamed to .old.
  ASSERT_TRUE(install_archive_task(profile, kBepInExPack, archive, false));
  // The pack is laid over the profile and does not replace it: leftover.txt stays, the loader is
  // overwritten, and of the two config files only the new one comes in.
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
  // With winhttp.dll at the top the root is empty, so icon.png is installed here although it was
  // left out above.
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
  // Not even the profile folder is created, so the check for the loader has to come before any
  // preparation on disk.
  EXPECT_FALSE(fs::exists(box / "p"));
  // Switches to Polish for the one check left, so the message is tested in both languages.
  LanguageScope pl(false);
  EXPECT_EQ(install_bepinex_pack(box / "p", archive).error().text(), "Paczka BepInEx nie zawiera winhttp.dll");
}

// Switching off appends ".old" to names ending in .dll in any case of letters, and switching on
// takes it off again, so B.DLL comes back exactly as it was. "c.dll.old.bak" and "d.dllx" have
// neither ending and never change. Config files and other mods are not touched.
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

  // Switching off twice must not go on to a.dll.old.old, so the names have to stay the same.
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
  // The switch succeeds without going through the link: e.dll in the folder behind it keeps its
  // name.
  ASSERT_TRUE(set_mod_enabled(profile, "Link-Mod", false));
  EXPECT_TRUE(fs::exists(box / "elsewhere/e.dll"));
}

// A file's new name may be taken already (a copy the user kept, an older switch): a file or a
// link there gives way, whatever it points to stays; a folder there refuses the switch before
// any file is renamed.
TEST(SwitchingMods, ANewNameAlreadyTakenGivesWayUnlessItIsAFolder) {
  LanguageScope en(true);
  struct Case {
    const char* what;
    bool enabled;  // the switch
    std::function<void(const Sandbox&)> put;
    std::map<std::string, std::string> after;  // empty: refused, nothing changed
  };
  // Begins with "p/" because the files are written relative to the sandbox, while the expected
  // names below are relative to the profile.
  const std::string mod = "p/BepInEx/plugins/Owner-Mod/";
  const std::vector<Case> cases = {
      {"off over a stale file",
       false,
       [&](const Sandbox& box) {
         box.write(mod + "a.dll", "a");
         box.write(mod + "a.dll.old", "stale");
         box.write(mod + "sub/b.dll", "b");
       },
       {{"BepInEx/plugins/Owner-Mod/a.dll.old", "a"}, {"BepInEx/plugins/Owner-Mod/sub/b.dll.old", "b"}}},
      {"on over a stale file",
       true,
       [&](const Sandbox& box) {
         box.write(mod + "a.dll.old", "a");
         box.write(mod + "a.dll", "stale");
       },
       {{"BepInEx/plugins/Owner-Mod/a.dll", "a"}}},
      {"off over a link",
       false,
       [&](const Sandbox& box) {
         box.write(mod + "a.dll", "a");
         // The expected map wants "a" under this name; had the link stayed, files_below would
         // report it as a link instead.
         fs::create_symlink(box / "outside/keep.dll", box / (mod + "a.dll.old"));
       },
       {{"BepInEx/plugins/Owner-Mod/a.dll.old", "a"}}},
      {"off over a folder",
       false,
       [&](const Sandbox& box) {
         // The new name for a.dll is free and only z.dll's is blocked. a.dll has to keep its name
         // all the same, so every target is checked before the first rename.
         box.write(mod + "a.dll", "a");
         box.write(mod + "z.dll", "z");
         box.write(mod + "z.dll.old/x.txt", "x");
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    box.write("outside/keep.dll", "keep");
    c.put(box);
    const auto before = tree_below(box / "p");
    Status r = set_mod_enabled(box / "p", kMod, c.enabled);
    // Checked in every case, ahead of the branch, since neither a refusal nor a success may reach
    // the link's target.
    EXPECT_EQ(box.read("outside/keep.dll"), "keep");
    if (c.after.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().detail(), "Is a directory (os error 21)");
      EXPECT_EQ(tree_below(box / "p"), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(files_below(box / "p"), c.after);
  }
}

// An update passes on the mod's switch state: with `false` the new files arrive already named
// .old. gone.dll, which only the first version had, may not remain under either name.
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
  // Shares its beginning with Owner-Mod, so removal by prefix instead of by whole folder name
  // would be noticed.
  box.write("p/BepInEx/plugins/Owner-Mod2/y.dll", "y");
  box.write("p/winhttp.dll", "w");
  box.write("elsewhere/e.dll", "outside");
  fs::create_directory_symlink(box / "elsewhere", profile / "BepInEx/plugins/Owner-Mod/linked");
  ASSERT_TRUE(remove_mod_files(profile, kMod));
  // Taken from the sandbox root and not from the profile, so the folder behind the link is part of
  // the comparison.
  EXPECT_EQ(names_below(box.root()),
            (std::set<std::string>{"p/BepInEx/config/Owner-Mod.cfg", "p/BepInEx/plugins/Owner-Mod2/y.dll",
                                   "p/winhttp.dll", "elsewhere/e.dll"}));
  // A second removal finds nothing and still succeeds, so callers need not check first whether the
  // mod is there.
  EXPECT_TRUE(remove_mod_files(profile, kMod));

  // A mod folder that is a link: the link goes, its target stays.
  fs::create_directory_symlink(box / "elsewhere", profile / "BepInEx/core/Owner-Mod");
  ASSERT_TRUE(remove_mod_files(profile, kMod));
  // symlink_status looks at the link itself, while a plain exists would answer for the folder
  // behind it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile / "BepInEx/core/Owner-Mod")));
  EXPECT_TRUE(fs::exists(box / "elsewhere/e.dll"));
}

TEST(CustomFiles, PlacesDllAndZipFiles) {
  LanguageScope en(true);
  Sandbox box;
  const fs::path profile = box / "p";
  const fs::path cached = box.write("cache/custom/abc.dll", "dll bytes");
  box.write("p/BepInEx/plugins/Custom-My/stale.dll", "old");

  // Only the last part of the given name is used, with the backslash taken as a separator, so
  // "sub\\My.dll" lands as My.dll. The name in the cache plays no part, and stale.dll goes as it
  // would in an update.
  ASSERT_TRUE(install_custom_file_task(profile, "Custom-My", cached, "sub\\My.dll", true));
  EXPECT_EQ(files_below(profile),
            (std::map<std::string, std::string>{{"BepInEx/plugins/Custom-My/My.dll", "dll bytes"}}));

  ASSERT_TRUE(install_custom_file_task(profile, "Custom-My", cached, "My.dll", false));
  EXPECT_EQ(names_below(profile), (std::set<std::string>{"BepInEx/plugins/Custom-My/My.dll.old"}));

  // None of these has a last part that could name a file. The refusal has to come before the old
  // folder is touched, which is why that folder is looked for each time.
  for (std::string_view bad : {"..", "/", "C:", "a/.."}) {
    auto r = install_custom_file_task(profile, "Custom-My", cached, bad, true);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "Invalid file name");
    EXPECT_TRUE(fs::is_directory(profile / "BepInEx/plugins/Custom-My"));
  }

  const fs::path zip = ZipWriter().add("Mod.dll", "z").add("config/z.cfg", "c").save(box / "cache/custom/def.zip");
  // The given name's ending, in any case of letters, makes this an archive: it is unpacked by the
  // rules for packages, so config/z.cfg goes to the config folder and keeps its name although the
  // mod is switched off.
  ASSERT_TRUE(install_custom_file_task(profile, "Custom-Zipped", zip, "Mod.ZIP", false));
  EXPECT_EQ(box.read("p/BepInEx/plugins/Custom-Zipped/Mod.dll.old"), "z");
  EXPECT_EQ(box.read("p/BepInEx/config/z.cfg"), "c");
}

TEST(CustomFiles, CachePathAndZipNames) {
  EXPECT_TRUE(is_zip_name("a.zip"));
  EXPECT_TRUE(is_zip_name("A.ZIP"));
  EXPECT_FALSE(is_zip_name("a.zip.dll"));
  EXPECT_FALSE(is_zip_name("zip"));
  // The cached file is named by the entry's second field, and its ending is normalised: ".zip" for
  // a zip name in any case, ".dll" for everything else, even a name without an ending.
  EXPECT_EQ(custom_file_path("/c", CustomFile{"Mod.ZIP", "ab12", 1}), fs::path("/c/custom/ab12.zip"));
  EXPECT_EQ(custom_file_path("/c", CustomFile{"Mod.dll", "ab12", 1}), fs::path("/c/custom/ab12.dll"));
  EXPECT_EQ(custom_file_path("/c", CustomFile{"Mod", "ab12", 1}), fs::path("/c/custom/ab12.dll"));
}

// A link in the place of a file gives way to the new file, but a link in the place of a folder on
// the way there refuses the whole operation. In both cases the folder outside has to keep its
// files and their content.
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
  // Holds both a mod file and a config file, so the same archive serves for the linked plugins and
  // for the linked config.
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
    // The outside folder is filled with just the paths each operation would hit if it followed its
    // link, such as plugins/Owner-Mod/a.dll behind a linked BepInEx. Without them a wrong removal
    // or rename would find nothing and pass unnoticed.
    box.write("outside/winhttp.dll", "outside");
    box.write("outside/Owner-Mod/a.dll", "outside");
    box.write("outside/plugins/Owner-Mod/a.dll", "outside");
    box.write("outside/Custom-Mine/Mine.dll", "outside");
    const auto before = files_below(box / "outside");
    // Makes only the folders above the link; the link itself then takes the last name.
    fs::create_directories((profile / c.link).parent_path());
    fs::create_symlink(box / "outside" / c.target, profile / c.link);

    Status r = c.run(profile, box.root());
    EXPECT_EQ(files_below(box / "outside"), before);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::Io);
      // Looks for the reason within the text, because the path in the message differs from case to
      // case.
      EXPECT_NE(r.error().detail().find("is a symbolic link"), std::string::npos) << r.error().detail();
    } else {
      ASSERT_TRUE(r) << r.error().text();
      // The link gave way to the pack's own file.
      EXPECT_FALSE(fs::is_symlink(profile / c.link));
      EXPECT_EQ(box.read("p/winhttp.dll"), "loader");
    }
  }
}

// At the profile root the pack may not bring the profile's record, its temporary file, a folder of
// that name, or the marker of a creation, whatever the case of the letters. Such entries are
// skipped and the rest is installed. The same name deeper down is an ordinary file.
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
                               .add("Pack/.Tovik-Creating", "would hide the profile and have it removed")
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
  // Runs up to and including the cap, which makes 50,001 entries, one more than the 50,000
  // allowed.
  for (uint64_t i = 0; i <= kPackageUnpackLimits.entries; ++i) many.add("f" + std::to_string(i), "");
  const fs::path crowded = many.save(box / "crowded.zip");
  // The unary plus turns each lambda into a plain function pointer. The two lambdas have different
  // types, and without a common one the list in the loop could not be deduced.
  for (auto run : {+[](const fs::path&p, const fs::path&a) { return extract_package(p, kMod, a); },
                   +[](const fs::path&p, const fs::path&a) { return install_bepinex_pack(p, a); }}) {
    auto r = run(profile, crowded);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Invalid zip archive: archive holds more than 50000 entries");
    EXPECT_FALSE(fs::exists(profile / "BepInEx/plugins"));
  }

  // Sizes stated above the cap: refused before anything is written.
  ZipWriter stated;
  // The loader has to be present, or the pack would be refused for lacking it and the sizes would
  // never be looked at.
  stated.add("winhttp.dll", "w");
  // Five times 4,000,000,000 is 20,000,000,000 and passes the cap of 17,179,869,184; four would
  // not. Each size fits a 32-bit field, so it is the sum that has to be refused, and it needs 64
  // bits.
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

  // Inflated bytes count whatever the archive states: the unpacking stops at the cap, and
  // nothing of it stays.
  ZipItem liar;
  liar.name = "bomb.bin";
  liar.data = std::string(1 << 20, '\0');
  liar.stated_size = 10;
  // first.dll is a good entry ahead of the oversized one, so something has already been unpacked
  // when the cap is reached, and that has to go as well.
  const fs::path bomb = ZipWriter().add("first.dll", "1").add(liar).save(box / "bomb.zip");
  r = extract_package(profile, kMod, bomb, UnpackLimits{10, 64 * 1024});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "archive unpacks to more than 65536 bytes");
  EXPECT_FALSE(fs::exists(profile / "BepInEx/plugins/Owner-Mod"));
}
