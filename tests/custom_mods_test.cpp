/*
 * Exercises adding a local .dll or .zip file to a profile as a "Custom-" mod. The plain checks on
 * file records, names and version numbers come first; after them the add_custom_mod command runs
 * against a data folder on disk and a loopback package list. Those tests save a profile, send the
 * command as JSON, then compare the saved profile, the cache/custom folder and the installed files
 * with what they expect. The profile must be saved before the command, and the BepInEx pack must
 * either be in that profile already or be published in the list, because an add brings the pack
 * along when it is absent.
 */
#include "install/custom_mods.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/util.hpp"
#include "install/install.hpp"
#include "profile/custom_file.hpp"
#include "support/child.hpp"
#include "support/package_site.hpp"
#include "thunderstore/names.hpp"

using namespace tovik;
using namespace tovik::test;
namespace ts = tovik::thunderstore;

namespace {

// Sixty-four lowercase hex digits, so it passes as a well-formed SHA-256. No test puts a cache
// file under it, so entries that carry it exist only as records in the profile.
const std::string kHash(64, 'a');

// Joins the package site to the gtest fixture, so a test body can use the harness, the profile id
// and the site directly. A test that declares its own LanguageScope changes the language from that
// point on.
struct CustomModTest : ::testing::Test, PackageSite {
  LanguageScope english{true};

  // Building the text through json::Value escapes the path, which matters for names with quotes,
  // backslashes or a NUL in them. An empty name is still sent, and the command then takes the name
  // from the file.
  std::string args(const fs::path& path, const std::string& name = "") const {
    json::Value a{{"profileId", id}, {"path", path.string()}, {"name", name}};
    return json::compact(a);
  }
  // The loopback list with the BepInEx pack in it.
  void with_pack() {
    // The version has to match the one in pack(), since the tests compare summaries against
    // 5.4.2202 whichever way the pack got into the profile.
    add("denikson", "BepInExPack_Valheim", {{"5.4.2202"}});
    publish();
  }
  // Saving this entry marks the pack as present, so an add succeeds even in tests that publish no
  // list.
  static ModEntry pack() { return mod(std::string(kBepInExPack), "5.4.2202"); }
  // Makes a file of the given size without writing its data: ftruncate extends it with zeros, so
  // files around the 50 MB limit cost almost nothing. The checks are EXPECT because gtest's ASSERT
  // macros can't be used in a function that returns a value.
  static fs::path sparse(const fs::path& p, off_t size) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return p;
  }
};

}  // namespace

// Each refused row breaks the record in one way where it can, so a failure points at the rule. The
// length limit is 100 bytes with the extension: 96 + 4 passes and 97 + 4 = 101 does not. The
// extension is matched without regard to case, but the hash must be exactly 64 lowercase hex
// digits.
TEST(CustomFileRecord, Validation) {
  LanguageScope english{true};
  struct Row {
    std::string name, hash;
    uint64_t size;
    bool valid;
  } rows[] = {
      {"a.dll", kHash, 0, true},
      {"A.DLL", kHash, 1, true},
      {"Mod.Zip", kHash, 1, true},
      {"My Mod (1.2).zip", kHash, 1, true},
      {std::string(96, 'x') + ".dll", kHash, 1, true},
      {std::string(97, 'x') + ".dll", kHash, 1, false},
      {"", kHash, 1, false},
      {".dll", kHash, 1, false},
      {"dll", kHash, 1, false},
      {"a.dll.old", kHash, 1, false},
      {"a.txt", kHash, 1, false},
      {"../x.dll", kHash, 1, false},
      {"a/b.dll", kHash, 1, false},
      {"a\\b.dll", kHash, 1, false},
      {"c:x.dll", kHash, 1, false},
      {"M\xC3\xB3j.dll", kHash, 1, false},
      {[] {
         // Sixty two-byte letters and the extension make 64 characters but 124 bytes, so this name
         // is too long only when counted in bytes. The short non-ASCII name above shows that such
         // letters are refused at any length.
         std::string n;
         for (int i = 0; i < 60; ++i) n += "\xC3\xB3";
         return n;
       }() + ".dll",
       kHash, 1, false},
      {"a.dll", std::string(63, 'a'), 1, false},
      {"a.dll", std::string(65, 'a'), 1, false},
      {"a.dll", std::string(63, 'a') + "A", 1, false},
      {"a.dll", std::string(63, 'a') + "g", 1, false},
      {"a.dll", kHash, kMaxCustomFileSize, true},
      {"a.dll", kHash, kMaxCustomFileSize + 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " " + row.hash + " " + std::to_string(row.size));
    auto got = validate_custom_file({row.name, row.hash, row.size});
    EXPECT_EQ(bool(got), row.valid);
    if (!got) {
      EXPECT_EQ(got.error().text(), "Invalid custom mod file: " + row.name);
    }
  }
  // The well-known digest of empty input. It matters here because a zero-byte .dll is accepted as
  // a mod.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  LanguageScope polish{false};
  // The message is put together in the language in force at the call, so the same bad record now
  // answers in Polish.
  EXPECT_EQ(validate_custom_file({"../x.dll", kHash, 1}).error().text(), "Nieprawidłowy plik własnego moda: ../x.dll");
}

TEST(CustomModNames, Cleaning) {
  LanguageScope english{true};
  // One underscore replaces a whole character, not each of its bytes: the two-byte letter here and
  // the four-byte emoji in the next check both become a single "_".
  EXPECT_EQ(sanitize_file_name("M\xC3\xB3j mod (beta).dll"), "M_j mod (beta).dll");
  EXPECT_EQ(sanitize_file_name("a\\b:c\xF0\x9F\x98\x80.zip"), "a_b_c_.zip");

  const std::string seventy(70, 'x');
  // A known extension is cut in either case, runs of other characters collapse to one "_", and
  // underscores at the ends go. The cut to 60 characters comes last: 59 x's and "!!y" clean to 61
  // characters, and dropping the "y" leaves a trailing "_" that is kept.
  const std::pair<std::string, std::string> rows[] = {
      {"My_Mod.DLL", "Custom-My_Mod"},
      {" Better  Archery!.DLL", "Custom-Better_Archery"},
      {"M\xC3\xB3j mod.zip", "Custom-M_j_mod"},
      {"Cool Mod.dll ", "Custom-Cool_Mod_dll"},  // the blank keeps ".dll" from being cut
      {"a.b.zip", "Custom-a_b"},
      {"__x__y__", "Custom-x_y"},
      {seventy, "Custom-" + std::string(60, 'x')},
      {std::string(59, 'x') + "!!y", "Custom-" + std::string(59, 'x') + "_"},
  };
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(in);
    auto got = custom_mod_full_name(in);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, out);
  }
  // Once the extension and the outer underscores are gone, nothing is left of these names, so they
  // are refused instead of yielding a bare "Custom-".
  for (const std::string in : {".dll", "!!!.zip", "   ", "\xC3\xB3\xC3\xB3", ""}) {
    auto got = custom_mod_full_name(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().text(), "Enter a mod name (letters or digits)");
  }

  EXPECT_EQ(path_file_name("/home/u/mods/Cool Mod.dll"), "Cool Mod.dll");
  EXPECT_EQ(path_file_name("/home/u/mods/"), "mods");
  EXPECT_EQ(path_file_name("mods/./"), "mods");
  // A trailing slash or "." is skipped to reach the last real component, but ".." is refused and
  // not resolved, and a root or empty path has no name to give.
  for (const std::string bad : {"", "/", "//", "/home/..", "."}) EXPECT_FALSE(path_file_name(bad)) << bad;

  // With no held entry there is nothing to raise, so numbering starts here.
  EXPECT_EQ(next_custom_version(nullptr), "1.0.0");
  ModEntry held;
  // Only the patch number grows, and it grows as a number: 2.4.9 becomes 2.4.10. Unreadable text
  // counts as 1.0.0 and gives 1.0.1. The last row reaches 4294967295, the highest 32-bit value.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"1.0.0", "1.0.1"}, {"2.4.9", "2.4.10"}, {"bad", "1.0.1"}, {"1.2.4294967294", "1.2.4294967295"}}) {
    held.version = from;
    EXPECT_EQ(next_custom_version(&held), to);
    // The next version always reads back as a greater one.
    if (auto v = ts::parse_version(from)) {
      EXPECT_GT(ts::parse_version(*next_custom_version(&held)), v);
    }
  }
  // Past the highest patch number there is no greater version to give.
  held.version = "1.2.4294967295";
  EXPECT_EQ(next_custom_version(&held).error().text(),
            "This mod already has the highest possible version number - add the file under another name.");
  // A held entry without a custom record can't be the same file. The name counts as well as the
  // hash, with case, so "A.dll" and "a.dll" with equal bytes are different files.
  EXPECT_FALSE(same_custom_file(std::nullopt, {"a.dll", kHash, 1}));
  EXPECT_TRUE(same_custom_file(CustomFile{"a.dll", kHash, 1}, {"a.dll", kHash, 1}));
  EXPECT_FALSE(same_custom_file(CustomFile{"A.dll", kHash, 1}, {"a.dll", kHash, 1}));
}

TEST_F(CustomModTest, AddsDllAndZipModsAndReplacesThemWithNewVersions) {
  with_pack();
  save();
  const fs::path dll = h.box.write("mods/My_Mod.DLL", "first build");
  json::Value reply = h.ok("add_custom_mod", args(dll));
  const std::string hash = sha256_hex("first build");
  // The profile started empty, so the add has recorded the pack too. Entries stand in name order,
  // which the indexes into mods below rely on.
  EXPECT_EQ(summary(load()),
            (std::vector<std::string>{"Custom-My_Mod@1.0.0", "denikson-BepInExPack_Valheim@5.4.2202"}));
  EXPECT_EQ(reply["mods"][0]["custom"], (json::Value{{"file_name", "My_Mod.DLL"}, {"sha256", hash}, {"size", 11}}));
  // The cache name is the content hash with a lowercase extension, whatever the case of the
  // source, while the plugins folder keeps "My_Mod.DLL" as given.
  EXPECT_EQ(h.box.read("data/cache/custom/" + hash + ".dll"), "first build");
  EXPECT_FALSE(fs::exists(h.data_dir() / "cache/custom" / (hash + ".dll.tmp")));
  EXPECT_EQ(h.box.read("data/profiles/" + id + "/BepInEx/plugins/Custom-My_Mod/My_Mod.DLL"), "first build");
  EXPECT_TRUE(fs::exists(dir() / "winhttp.dll"));
  std::vector<std::string> labels;
  for (const auto& e : h.sink->events())
    if (e.name == "progress") labels.push_back((*json::parse(e.payload))["label"]);
  // The pack is the first of the two steps, so the mod's own file is counted as the second.
  EXPECT_EQ(labels.back(), "[2/2] My_Mod.DLL - installing");
  EXPECT_EQ(h.sink->events().back().name, "progress-done");

  // The typed name cleans to Custom-My_Mod, the entry that already holds this file name and hash,
  // so there is nothing to replace.
  EXPECT_EQ(h.error("add_custom_mod", args(dll, "  My Mod  ")), "This file is already added");
  // Under another name: a second mod sharing the one cache file.
  h.ok("add_custom_mod", args(dll, "Second"));
  EXPECT_EQ(load().mods[1].fullName, "Custom-Second");

  // A new build under the same name: the next patch version, switched on again.
  h.ok("toggle_mod", R"({"profileId":")" + id + R"(","fullName":"Custom-My_Mod","enabled":false})");
  // A different folder but the same file name, so only the contents tell the two builds apart.
  const fs::path rebuilt = h.box.write("other/My_Mod.DLL", "second build");
  h.ok("add_custom_mod", args(rebuilt));
  EXPECT_EQ(summary(load())[0], "Custom-My_Mod@1.0.1");
  EXPECT_EQ(h.box.read("data/profiles/" + id + "/BepInEx/plugins/Custom-My_Mod/My_Mod.DLL"), "second build");
  // The file that was replaced must not stay behind under a ".old" name.
  EXPECT_FALSE(fs::exists(dir() / "BepInEx/plugins/Custom-My_Mod/My_Mod.DLL.old"));

  // A ".zip" unpacks like a package; the pack is already there, so the list is not asked.
  const int lists = site.list_requests();
  // The given name "Zed" decides the mod's full name, while the record keeps the file's own name,
  // blanks and brackets included.
  const fs::path zip =
      ZipWriter().add("plugins/Z.dll", "zed").add("config/z.cfg", "cfg").save(h.box / "mods/Zed Pack (2).zip");
  h.ok("add_custom_mod", args(zip, "Zed"));
  // The archive's "plugins" level is dropped and its contents go into the mod's own folder, but
  // config files go to the config folder shared by the profile.
  EXPECT_EQ(h.box.read("data/profiles/" + id + "/BepInEx/plugins/Custom-Zed/Z.dll"), "zed");
  EXPECT_EQ(h.box.read("data/profiles/" + id + "/BepInEx/config/z.cfg"), "cfg");
  EXPECT_EQ(load().mods[2].custom->file_name, "Zed Pack (2).zip");
  EXPECT_TRUE(fs::exists(h.data_dir() / "cache/custom" / (load().mods[2].custom->sha256 + ".zip")));
  EXPECT_EQ(site.list_requests(), lists);
}

TEST_F(CustomModTest, TheCacheCopyIsNeverWrittenThroughALink) {
  save({pack()});
  const fs::path dll = h.box.write("mods/Mine.dll", "mine");
  const std::string hash = sha256_hex("mine");
  h.box.write("outside.bin", "outside");
  fs::create_directories(h.data_dir() / "cache/custom");
  // Links lie at both the temporary and the final name, since writing through either one would
  // overwrite outside.bin.
  fs::create_symlink(h.box / "outside.bin", h.data_dir() / "cache/custom" / (hash + ".dll.tmp"));
  fs::create_symlink(h.box / "outside.bin", h.data_dir() / "cache/custom" / (hash + ".dll"));
  h.ok("add_custom_mod", args(dll));
  EXPECT_EQ(h.box.read("outside.bin"), "outside");
  // The link itself has been replaced by a regular file.
  EXPECT_FALSE(fs::is_symlink(h.data_dir() / "cache/custom" / (hash + ".dll")));
  EXPECT_EQ(h.box.read("data/cache/custom/" + hash + ".dll"), "mine");
}

TEST_F(CustomModTest, RefusesBadFilesBeforeAnythingIsWritten) {
  // The recorded hash differs from that of the "x" written below, so adding Last.dll counts as a
  // new build and gets as far as asking for a next version.
  ModEntry last = mod("Custom-Last", "1.2.4294967295");
  last.custom = CustomFile{"Last.dll", kHash, 1};
  save({last, pack()});
  const std::string zip = ZipWriter().add("plugins/Z.dll", "zed").bytes();
  // "PK\x01\x02" marks the start of the zip's central directory. Cutting there leaves the entry
  // data whole but no directory to find it by.
  const std::string no_directory = zip.substr(0, zip.find(std::string("PK\x01\x02", 4)));
  fs::create_directories(h.box / "mods/folder.dll");
  const std::pair<std::string, std::string> rows[] = {
      {"", "Invalid file path"},
      {"/", "Invalid file path"},
      {(h.box / "mods/..").string(), "Invalid file path"},
      {(h.box / "mods/missing.dll").string(), "Can't open this file"},
      // Cut at the NUL the path would name a readable file.
      {h.box.write("mods/real.dll", "x").string() + std::string("\0.dll", 5), "Can't open this file"},
      {h.box.write("mods/notes.txt", "x").string(), "Invalid custom mod file: notes.txt"},
      {h.box.write("mods/.hidden.dll", "x").string(), "Invalid custom mod file: .hidden.dll"},
      {h.box.write("mods/M\xC3\xB3j.txt", "x").string(), "Invalid custom mod file: M_j.txt"},
      {h.box.write("mods/cut.zip", no_directory).string(), "This is not a valid .zip file"},
      {h.box.write("mods/half.zip", zip.substr(0, zip.size() - 5)).string(), "This is not a valid .zip file"},
      {h.box.write("mods/text.zip", "not a zip").string(), "This is not a valid .zip file"},
      {h.box.write("mods/empty.zip", "").string(), "This is not a valid .zip file"},
      {h.box.write("mods/!!!.dll", "x").string(), "Enter a mod name (letters or digits)"},
      {h.box.write("mods/Last.dll", "x").string(),
       "This mod already has the highest possible version number - add the file under another name."},
  };
  for (const auto& [path, answer] : rows) {
    SCOPED_TRACE(path);
    EXPECT_EQ(h.error("add_custom_mod", args(path)), answer);
  }
  // A folder is answered differently from a missing file. Only the prefix is compared, because the
  // rest of the text depends on the system error.
  EXPECT_TRUE(h.error("add_custom_mod", args(h.box / "mods/folder.dll")).starts_with("File error: "));
  // Even the folder is absent, so all the refusals came before the copying step. This has to be
  // checked before the two adds at the end, which succeed.
  EXPECT_FALSE(fs::exists(h.data_dir() / "cache/custom"));
  EXPECT_EQ(summary(load()),
            (std::vector<std::string>{"Custom-Last@1.2.4294967295", "denikson-BepInExPack_Valheim@5.4.2202"}));
  EXPECT_EQ(count("progress-done"), 0);

  // An empty ".dll" is a mod; a ".dll" is never looked into.
  h.ok("add_custom_mod", args(h.box.write("mods/empty.dll", "")));
  h.ok("add_custom_mod", args(h.box.write("mods/fake.dll", zip.substr(0, 10))));
}

TEST_F(CustomModTest, SizeLimitAndEndlessFiles) {
  save({pack()});
  // Exactly at the limit and one byte above it, to pin down that the limit itself is allowed.
  const fs::path exact = sparse(h.box / "exact.dll", static_cast<off_t>(kMaxCustomFileSize));
  const fs::path over = sparse(h.box / "over.dll", static_cast<off_t>(kMaxCustomFileSize + 1));
  EXPECT_EQ(h.error("add_custom_mod", args(over)), "The file is larger than 50 MB");
  json::Value reply = h.ok("add_custom_mod", args(exact));
  EXPECT_EQ(reply["mods"][0]["custom"]["size"], kMaxCustomFileSize);
  EXPECT_EQ(fs::file_size(dir() / "BepInEx/plugins/Custom-exact/exact.dll"), kMaxCustomFileSize);

  // A device that reports no size is read only one byte past the limit, then refused.
  fs::create_symlink("/dev/zero", h.box / "endless.dll");
  // The reported size is 0, so the check that answers "larger than 50 MB" lets it through. The
  // bounded read then yields one byte too many, and the record check refuses it with its own
  // message.
  EXPECT_EQ(h.error("add_custom_mod", args(h.box / "endless.dll")), "Invalid custom mod file: endless.dll");
  auto bounded = read_at_most("/dev/zero", 1000);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->size(), 1000u);
  // Opening a FIFO does not wait for a writer that never comes.
  ASSERT_EQ(::mkfifo((h.box / "pipe.dll").c_str(), 0644), 0);
  auto pipe = read_at_most(h.box / "pipe.dll", 1000);
  ASSERT_TRUE(pipe);
  // With no writer at the other end, reading gives end of file at once, so the result is empty and
  // not an error.
  EXPECT_EQ(pipe->size(), 0u);
}

TEST_F(CustomModTest, FollowersAddOwnExtrasAndThePackStaysTheOwners) {
  with_pack();
  ModEntry owners = mod("Custom-X");
  owners.custom = CustomFile{"X.dll", kHash, 1};
  ModEntry own = mod("Custom-Y");
  // This flag marks an entry as the follower's own. Entries without it belong to the profile
  // owner, and a follower can't replace them.
  own.localExtra = true;
  own.custom = CustomFile{"Y.dll", kHash, 1};
  save({owners, own}, Role::Follower);

  EXPECT_EQ(h.error("add_custom_mod", args(h.box.write("mods/X.dll", "x"))),
            "The profile owner manages a mod with this name - pick another name.");
  h.ok("add_custom_mod", args(h.box.write("mods/Y.dll", "y")));
  h.ok("add_custom_mod", args(h.box.write("mods/Z.dll", "z")));
  // Y was the follower's own, so it moves to the next version, and the new Z is marked local as
  // well. The pack that came along carries no "+local", so it counts as the owner's.
  EXPECT_EQ(summary(load()), (std::vector<std::string>{"Custom-X@1.0.0", "Custom-Y@1.0.1+local", "Custom-Z@1.0.0+local",
                                                       "denikson-BepInExPack_Valheim@5.4.2202"}));
}

TEST_F(CustomModTest, AnOwnersEntryBlocksTheNameEvenBehindAnOwnExtraOfIt) {
  ModEntry own = mod("Custom-W");
  own.localExtra = true;
  own.custom = CustomFile{"W.dll", kHash, 1};
  ModEntry owners = own;
  owners.localExtra = false;
  // The follower's own entry stands before the owner's, so a search that stopped at the first
  // match would miss the owner's and allow the add.
  save({pack(), own, owners}, Role::Follower);
  EXPECT_EQ(h.error("add_custom_mod", args(h.box.write("mods/W.dll", "w"))),
            "The profile owner manages a mod with this name - pick another name.");
  EXPECT_FALSE(fs::exists(h.data_dir() / "cache/custom"));
}

TEST_F(CustomModTest, ABlankNameTakesTheFilesOwnAndMessagesFollowTheLanguage) {
  save({pack()});
  // A name of only blanks counts as no name at all, so the file's own name is cleaned and used.
  json::Value reply = h.ok("add_custom_mod", args(h.box.write("mods/Cool Mod.dll", "cool"), " \t "));
  EXPECT_EQ(reply["mods"][0]["fullName"], "Custom-Cool_Mod");
  EXPECT_EQ(reply["mods"][0]["version"], "1.0.0");
  EXPECT_EQ(reply["mods"][0]["custom"]["file_name"], "Cool Mod.dll");

  // Replaces the fixture's English for the rest of the test. The last row names the file added
  // above, so it has to stay after that add.
  LanguageScope polish{false};
  const std::pair<std::string, std::string> rows[] = {
      {"", "Nieprawidłowa ścieżka pliku"},
      {(h.box / "mods/missing.dll").string(), "Nie mogę otworzyć tego pliku"},
      {sparse(h.box / "big.dll", static_cast<off_t>(kMaxCustomFileSize + 1)).string(), "Plik jest większy niż 50 MB"},
      {h.box.write("mods/M\xC3\xB3j.txt", "x").string(), "Nieprawidłowy plik własnego moda: M_j.txt"},
      {h.box.write("mods/text.zip", "not a zip").string(), "To nie jest poprawny plik .zip"},
      {h.box.write("mods/!!!.dll", "x").string(), "Podaj nazwę moda (litery lub cyfry)"},
      {(h.box / "mods/Cool Mod.dll").string(), "Ten plik jest już dodany"},
  };
  for (const auto& [path, answer] : rows) {
    SCOPED_TRACE(path);
    EXPECT_EQ(h.error("add_custom_mod", args(path)), answer);
  }
  ModEntry owners = mod("Custom-X");
  owners.custom = CustomFile{"X.dll", kHash, 1};
  save({pack(), owners}, Role::Follower);
  EXPECT_EQ(h.error("add_custom_mod", args(h.box.write("mods/X.dll", "x"))),
            "Mod o tej nazwie ustala właściciel profilu - wybierz inną nazwę.");
}

TEST_F(CustomModTest, WithoutThePackAndWithoutTheListNothingIsInstalled) {
  // The saved profile has no pack, so the add has to ask for the list and fails there.
  site.set_list_mode(ThunderstoreFixture::List::ServerError);
  save();
  EXPECT_TRUE(h.error("add_custom_mod", args(h.box.write("mods/A.dll", "a"))).starts_with("Network error: "));
  EXPECT_FALSE(fs::exists(h.data_dir() / "cache/custom" / (sha256_hex("a") + ".dll"))) << "no copy that nothing uses";
  EXPECT_TRUE(load().mods.empty());
}

TEST_F(CustomModTest, AFailedCustomInstallStillRecordsThePack) {
  with_pack();
  save();
  // A readable cache entry in the way of the file's own: a folder under its name.
  fs::create_directories(h.data_dir() / "cache/custom" / (sha256_hex("a") + ".dll"));
  EXPECT_TRUE(h.error("add_custom_mod", args(h.box.write("mods/A.dll", "a"))).starts_with("File error: "));
  // Not even the pack is recorded, so putting the file into the cache comes before installing the
  // pack.
  EXPECT_EQ(summary(load()), (std::vector<std::string>{}));

  fs::remove(h.data_dir() / "cache/custom" / (sha256_hex("a") + ".dll"));
  // The archive opens, but an entry's data is damaged: the unpacking fails after the pack.
  const fs::path zip = h.box.write("mods/B.zip", ZipWriter().add_bad_crc("b.dll", "b").bytes());
  // The damage shows only when the entry is unpacked, later than the check that the file is a
  // readable zip. By then the pack is installed, and the profile has to say so.
  EXPECT_EQ(h.error("add_custom_mod", args(zip)), "File error: Invalid checksum");
  EXPECT_EQ(summary(load()), (std::vector<std::string>{"denikson-BepInExPack_Valheim@5.4.2202"}));
  // The closing event is sent after a failure too, so a listener isn't left waiting.
  EXPECT_EQ(h.sink->events().back().name, "progress-done");
}

// A failed add keeps no copy in the cache that nothing uses: the one it made goes again,
// whatever failed after it (the unpacking, a full disk while the pack downloads). A copy that
// stood there before, which another profile uses, stays.
TEST_F(CustomModTest, AFailedAddKeepsNoCopyThatNothingUses) {
  // A pack too large for the full disk below.
  ZipItem loader{.name = "BepInExPack_Valheim/winhttp.dll", .data = std::string(300'000, 'w'), .deflate = false};
  // The loader is stored uncompressed, so the archive stays above the 100,000-byte limit used
  // below. Deflated, 300,000 equal letters would shrink far under it and the download would
  // succeed.
  add("denikson", "BepInExPack_Valheim",
      {{"5.4.2202",
        {},
        site.add_archive("denikson", "BepInExPack_Valheim", "5.4.2202", ZipWriter().add(loader).bytes())}});
  publish();
  const std::string damaged = ZipWriter().add_bad_crc("b.dll", "b").bytes();
  const fs::path zip = h.box.write("mods/B.zip", damaged);
  const fs::path copy = h.data_dir() / "cache/custom" / (sha256_hex(damaged) + ".zip");

  // With the pack already present, the damaged entry is the only thing that can fail.
  save({pack()});
  EXPECT_EQ(h.error("add_custom_mod", args(zip)), "File error: Invalid checksum");
  EXPECT_FALSE(fs::exists(copy));

  // Without the pack this add has to download it, and that is where the size limit strikes. The
  // one-byte mod file has fitted into the cache by then.
  save();
  // The limit holds for the child process alone, so the test itself can go on writing. The result
  // comes back as text, and the effects are read from disk.
  const ChildEnd end = run_in_child(
      [&] {
        auto added = add_custom_mod(h.state, id, h.box.write("mods/C.dll", "c").native(), "");
        return added ? std::string("added") : added.error().text();
      },
      100'000);
  EXPECT_TRUE(end.said.starts_with("File error: File too large")) << end.said;
  EXPECT_FALSE(fs::exists(h.data_dir() / "cache/custom" / (sha256_hex("c") + ".dll")));
  EXPECT_TRUE(load().mods.empty());

  // Another profile's mod of the same file, with its copy in the cache, or with that copy
  // missing: the copy there before stays, and so does the one the add made for it.
  const std::string first = id;
  ModEntry used = mod("Custom-B");
  used.custom = CustomFile{"B.zip", sha256_hex(damaged), damaged.size()};
  // save() and load() work on the profile that id names, so id is switched to store the second
  // profile and then put back.
  id = "0123456789ab";
  save({pack(), used});
  id = first;
  save({pack()});
  for (const bool there_before : {true, false}) {
    SCOPED_TRACE(there_before ? "copy there before" : "copy missing before");
    // The copy is expected to survive the first round, so it is removed here to make the second
    // start without one. Removing a file that isn't there is no error.
    fs::remove(copy);
    if (there_before) h.box.write("data/cache/custom/" + sha256_hex(damaged) + ".zip", damaged);
    EXPECT_EQ(h.error("add_custom_mod", args(zip)), "File error: Invalid checksum");
    EXPECT_EQ(h.box.read("data/cache/custom/" + sha256_hex(damaged) + ".zip"), damaged);
  }
}

// Hands records straight to install_mods, past the checks that add_custom_mod makes, since a
// profile's entries can reach the installer without a fresh add.
TEST_F(CustomModTest, TheInstallRoutineChecksCustomRecords) {
  Profile p = save();
  const auto idx = index();
  h.box.write("data/evil.dll", "x");
  // One record for each field: a hash that isn't hex, a file name with a path in it, and a size
  // one byte over the limit.
  for (const CustomFile& bad : {CustomFile{"x.dll", "../evil", 1}, CustomFile{"../x.dll", kHash, 1},
                                CustomFile{"x.dll", kHash, kMaxCustomFileSize + 1}}) {
    ModEntry m = mod("Custom-X");
    m.custom = bad;
    auto r = install_mods(h.state, p, {m}, idx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Invalid custom mod file: " + bad.file_name);
  }
  // The refusal must come before the profile in memory changes or any folder is made for it.
  EXPECT_TRUE(p.mods.empty());
  EXPECT_FALSE(fs::exists(dir() / "BepInEx"));
}
