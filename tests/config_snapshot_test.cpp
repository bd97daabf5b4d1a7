/*
 * Packs the BepInEx/config folder of a throwaway sandbox into a zip, unpacks zips into such a
 * folder, and compares the outcome byte by byte. The snapshot tests hold the archive to being a
 * function of file names and contents alone, so they parse the raw headers through entries_of
 * instead of relying on the zip library to report them. The unpack tests build archives with
 * ZipWriter, many of them hostile or broken, and compare the whole folder afterwards through
 * files_below. One test joins both directions: unpacking a snapshot and taking a new one must give
 * the same bytes.
 */
#include "install/config_snapshot.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/util.hpp"
#include "install/zip_reader.hpp"
#include "support/sandbox.hpp"
#include "support/zip_writer.hpp"

using namespace tovik;
using namespace tovik::test;

namespace {

// Filled from the central directory record; entries_of then checks the local header against these
// values, so one struct stands for both headers.
struct EntryInfo {
  std::string name;
  uint16_t method = 0;
  uint16_t dos_time = 0, dos_date = 0;
  uint16_t extra_length = 0;  // local and central headers together
  uint16_t comment_length = 0;
  uint32_t attributes = 0;
  std::string data;
};

// Reads a little-endian number of up to four bytes, highest byte first: the bytes 50 4b 05 06 give
// 0x06054b50. The at() call throws on an offset outside the archive, so a wrong offset ends the
// test instead of reading stray memory.
uint32_t le(const std::string& b, size_t at, int size) {
  uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b.at(at + i));
  return v;
}

// Every entry of an archive held in memory, read from its central directory and local
// headers byte by byte, with the data through libzip.
std::vector<EntryInfo> entries_of(const std::string& bytes) {
  std::vector<EntryInfo> out;
  // The end record is 22 bytes long when no archive comment follows it, so it must start exactly
  // there. The input therefore needs at least 22 bytes.
  const size_t end = bytes.size() - 22;
  EXPECT_EQ(le(bytes, end, 4), 0x06054b50u) << "no archive comment";
  const uint32_t count = le(bytes, end + 10, 2);
  size_t at = le(bytes, end + 16, 4);
  // A second, independent reader is used for the data only, because the entry bytes are
  // compressed.
  auto zip = ZipArchive::open_bytes(bytes);
  EXPECT_TRUE(zip);
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(le(bytes, at, 4), 0x02014b50u);
    EntryInfo e;
    e.method = static_cast<uint16_t>(le(bytes, at + 10, 2));
    e.dos_time = static_cast<uint16_t>(le(bytes, at + 12, 2));
    e.dos_date = static_cast<uint16_t>(le(bytes, at + 14, 2));
    const uint32_t name_length = le(bytes, at + 28, 2);
    e.extra_length = static_cast<uint16_t>(le(bytes, at + 30, 2));
    e.comment_length = static_cast<uint16_t>(le(bytes, at + 32, 2));
    e.attributes = le(bytes, at + 38, 4);
    const uint32_t local = le(bytes, at + 42, 4);
    e.name = bytes.substr(at + 46, name_length);
    EXPECT_EQ(le(bytes, local, 4), 0x04034b50u);
    EXPECT_EQ(le(bytes, local + 8, 2), e.method);
    EXPECT_EQ(le(bytes, local + 10, 2), e.dos_time);
    EXPECT_EQ(le(bytes, local + 12, 2), e.dos_date);
    // The local header has its own extra field, which can differ from the central one. Adding both
    // means that a sum of 0 proves that neither header carries any.
    e.extra_length = static_cast<uint16_t>(e.extra_length + le(bytes, local + 28, 2));
    // The central extra length is read again here because e.extra_length now includes the local
    // one and would move the offset too far.
    at += 46 + name_length + le(bytes, at + 30, 2) + e.comment_length;
    if (zip) {
      auto entry = zip->open_entry(i);
      char buf[4096];
      // A read error counts as 0 bytes and ends the loop, so it shows up as data that is too short
      // when the caller compares it.
      for (size_t n; entry && (n = entry->read(buf, sizeof buf).value_or(0)) > 0;) e.data.append(buf, n);
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> names_of(const std::string& bytes) {
  std::vector<std::string> out;
  for (const auto& e : entries_of(bytes)) out.push_back(e.name);
  return out;
}

// Every regular file below `dir`, relative with "/", and its content.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A missing folder sets ec and gives an empty map, which lets a test expect "no files" without
  // making the folder first.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The link check is needed because is_regular_file follows links and would accept a link to a
    // file. A file wrongly written as a link is thus missing from the map.
    if (it->is_symlink() || !it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    out[it->path().lexically_relative(dir).generic_string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// The length is given because the text holds NUL bytes: without it the string would end after the
// first four characters.
const std::string kEmptyArchive("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);

}  // namespace

TEST(ConfigSnapshot, SameContentGivesTheSameBytes) {
  Sandbox box;
  const fs::path one = box / "one";
  box.write("one/BepInEx/config/b.cfg", "b");
  box.write("one/BepInEx/config/sub/deep/c.cfg", std::string(5000, 'c'));
  box.write("one/BepInEx/config/a.cfg", "[General]\nx = 1\n");
  // The folder "two" below has no such empty folder and must still give the same bytes, so folders
  // without files leave no trace in the archive.
  fs::create_directories(one / "BepInEx/config/empty/folder");

  auto first = config_snapshot_zip(one);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*config_snapshot_zip(one), *first);

  // One time moves back by 50 hours and one ahead by 3, on a file and on a folder, far more than
  // the two-second step of zip times could hide.
  fs::last_write_time(one / "BepInEx/config/a.cfg", fs::file_time_type::clock::now() - std::chrono::hours(50));
  fs::last_write_time(one / "BepInEx/config/sub", fs::file_time_type::clock::now() + std::chrono::hours(3));
  EXPECT_EQ(*config_snapshot_zip(one), *first) << "modification times do not count";

  // The same files made in another order, in another folder.
  box.write("two/BepInEx/config/sub/deep/c.cfg", std::string(5000, 'c'));
  box.write("two/BepInEx/config/a.cfg", "[General]\nx = 1\n");
  box.write("two/BepInEx/config/b.cfg", "b");
  EXPECT_EQ(*config_snapshot_zip(box / "two"), *first);
  fs::copy(one, box / "three", fs::copy_options::recursive);
  EXPECT_EQ(*config_snapshot_zip(box / "three"), *first);

  // The task must return the same bytes as the direct call, so a caller may compare results from
  // either.
  auto task = spawn_config_snapshot(one);
  EXPECT_EQ(task.wait().value(), *first);

  // The new content has the same length as the old, so a comparison by size alone would miss the
  // change.
  box.write("one/BepInEx/config/b.cfg", "B");
  EXPECT_NE(*config_snapshot_zip(one), *first);
}

// Sorting goes by path component, not by the whole string. As plain bytes "a-b.cfg" would come
// before "a/b.cfg", since '-' is 0x2D and '/' is 0x2F; by component "a" is a prefix of "a-b.cfg"
// and comes first. Upper case sorts before lower case, hence "B.cfg" at the front.
TEST(ConfigSnapshot, EntriesAreSortedByComponentAndWrittenAlike) {
  Sandbox box;
  for (const char* name : {"s/f.cfg", "a.cfg", "a-b.cfg", "a/b.cfg", "B.cfg", "x"}) {
    box.write(std::string("p/BepInEx/config/") + name, std::string("content of ") + name);
  }
  // The byte FF can't occur in UTF-8. The snapshot names the file with U+FFFD in its place, the
  // three bytes EF BF BD.
  box.write("p/BepInEx/config/bad\xFF.cfg", "z");
  auto zip = config_snapshot_zip(box / "p");
  ASSERT_TRUE(zip);
  auto entries = entries_of(*zip);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"B.cfg", "a/b.cfg", "a-b.cfg", "a.cfg", "bad\xEF\xBF\xBD.cfg", "s/f.cfg", "x"}));
  for (const auto& e : entries) {
    EXPECT_EQ(e.method, 8) << e.name << ": deflate even where it makes the entry larger";
    // A DOS date holds the years since 1980 from bit 9, the month from bit 5 and the day below: 0,
    // 1 and 1 make 33, the first of January 1980, which is the earliest date the format can state.
    EXPECT_EQ(e.dos_date, (0 << 9) | (1 << 5) | 1) << e.name;
    EXPECT_EQ(e.dos_time, 0) << e.name;
    EXPECT_EQ(e.extra_length, 0) << e.name;
    EXPECT_EQ(e.comment_length, 0) << e.name;
    // The upper 16 bits hold the Unix mode: a regular file with rw-r--r--, whatever mode the file
    // has on disk.
    EXPECT_EQ(e.attributes, 0100644u << 16) << e.name;
  }
  // Index 1 is a/b.cfg only because of the sorted order checked above.
  EXPECT_EQ(entries[1].data, "content of a/b.cfg");
}

// A missing folder is no error: it gives the same 22 bytes as a folder tree without files.
TEST(ConfigSnapshot, NoFilesGiveAnEmptyArchive) {
  Sandbox box;
  auto missing = config_snapshot_zip(box / "nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, kEmptyArchive);
  EXPECT_TRUE(ZipArchive::open_bytes(*missing)) << "a valid archive";
  EXPECT_TRUE(names_of(*missing).empty());
  fs::create_directories(box / "p/BepInEx/config/only/folders");
  EXPECT_EQ(config_snapshot_zip(box / "p").value(), kEmptyArchive);
  EXPECT_EQ(spawn_config_snapshot(box / "none").wait().value(), kEmptyArchive);
}

TEST(ConfigSnapshot, LinksAreFollowedButALoopFails) {
  Sandbox box;
  const fs::path config = box / "p/BepInEx/config";
  box.write("p/BepInEx/shared/f.cfg", "shared");
  box.write("p/BepInEx/config/own.cfg", "own");
  box.write("elsewhere.cfg", "linked file");
  // The target is relative to the folder that holds the link, so from config it leads to
  // BepInEx/shared, outside the config folder but still followed.
  fs::create_directory_symlink("../shared", config / "x");
  fs::create_directory_symlink("../shared", config / "y");
  fs::create_symlink(box / "elsewhere.cfg", config / "file.cfg");
  auto zip = config_snapshot_zip(box / "p");
  ASSERT_TRUE(zip) << zip.error().text();
  EXPECT_EQ(names_of(*zip), (std::vector<std::string>{"file.cfg", "own.cfg", "x/f.cfg", "y/f.cfg"}))
      << "a folder reached through two links without a loop counts twice";

  fs::create_directory_symlink("../..", config / "x" / "up");  // shared/up -> BepInEx, above the config folder
  // The link "up" exists before the loop starts, so the first pass meets both loops. "self" is
  // removed at the end of that pass, which leaves "up" alone for the second.
  for (const fs::path& loop : {config / "self", config / "x" / "up"}) {
    if (loop.filename() == "self") fs::create_directory_symlink(".", loop);
    std::vector<fs::path> files;
    // The walk is called directly as well, to show that the loop is found while collecting files
    // and that the snapshot passes the error on.
    auto walked = collect_files(config, files);
    ASSERT_FALSE(walked) << loop;
    EXPECT_EQ(walked.error().kind(), ErrorKind::Io);
    EXPECT_EQ(config_snapshot_zip(box / "p").error().kind(), ErrorKind::Io);
    // This removes the link and not its target. Without it the next check would fail because of
    // the loop and prove nothing about the dangling link.
    fs::remove(loop);
  }

  fs::create_symlink(box / "gone.cfg", config / "dangling.cfg");
  auto dangling = config_snapshot_zip(box / "p");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().kind(), ErrorKind::Io) << "a file that cannot be read fails the snapshot";
}

TEST(ConfigUnpack, Table) {
  // The longer prefix doesn't match "config/x.cfg" and the shorter one doesn't match
  // "BepInEx/config/y.cfg", so each name here fits one of them at most.
  const std::vector<std::string> r2_prefixes{"BepInEx/config/", "config/"};
  struct Case {
    const char* what;
    ZipWriter zip;
    std::vector<std::string> prefixes;
    bool overwrite;
    std::map<std::string, std::string> want;  // files below the config folder afterwards
    // Counts the files written, so skipped entries, folders and kept files are left out.
    uint64_t count;
  };
  const std::map<std::string, std::string> existing{{"keep.cfg", "old"}};
  // An empty prefix list takes every name; otherwise an entry that matches no prefix is dropped,
  // as export.r2x is. With "config/" listed before "config/sub/", the name config/sub/y.cfg
  // becomes sub/y.cfg and not y.cfg. The link entry has its target text written as content, so no
  // link is ever made from an archive.
  Case cases[] = {
      {"backslashes become folders",
       ZipWriter().add("config\\x.cfg", "1").add("a\\b\\c.cfg", "2"),
       {},
       false,
       {{"keep.cfg", "old"}, {"config/x.cfg", "1"}, {"a/b/c.cfg", "2"}},
       2},
      {"prefixes are cut off, the first match wins",
       ZipWriter()
           .add("config\\x.cfg", "1")
           .add("BepInEx/config/y.cfg", "2")
           .add("export.r2x", "profileName: p")
           .add("BepInEx/plugins/z.dll", "3"),
       r2_prefixes,
       false,
       {{"keep.cfg", "old"}, {"x.cfg", "1"}, {"y.cfg", "2"}},
       2},
      {"prefixes compare bytes",
       ZipWriter().add("Config/x.cfg", "1").add("config/sub/y.cfg", "2"),
       {"config/", "config/sub/"},
       false,
       {{"keep.cfg", "old"}, {"sub/y.cfg", "2"}},
       1},
      {"unsafe names are skipped",
       ZipWriter()
           .add("../x.cfg", "1")
           .add("/x.cfg", "2")
           .add("C:\\x.cfg", "3")
           .add("a/../../x.cfg", "4")
           .add("\\\\server\\x.cfg", "5")
           .add("./ok.cfg", "6"),
       {},
       true,
       {{"keep.cfg", "old"}, {"ok.cfg", "6"}},
       1},
      {"folders are skipped and not counted",
       ZipWriter().add_dir("d/").add_dir("e\\").add("d/f.cfg", "1"),
       {},
       false,
       {{"keep.cfg", "old"}, {"d/f.cfg", "1"}},
       1},
      {"an existing file stays without overwrite",
       ZipWriter().add("keep.cfg", "new").add("n.cfg", "n"),
       {},
       false,
       {{"keep.cfg", "old"}, {"n.cfg", "n"}},
       1},
      {"and is replaced with it",
       ZipWriter().add("keep.cfg", "new").add("n.cfg", "n"),
       {},
       true,
       {{"keep.cfg", "new"}, {"n.cfg", "n"}},
       2},
      {"a link entry becomes a plain file",
       ZipWriter().add_symlink("l.cfg", "/etc/passwd"),
       {},
       false,
       {{"keep.cfg", "old"}, {"l.cfg", "/etc/passwd"}},
       1},
      {"stored entries",
       ZipWriter().add(ZipItem{.name = "s.cfg", .data = "stored", .deflate = false}),
       {},
       false,
       {{"keep.cfg", "old"}, {"s.cfg", "stored"}},
       1},
  };
  for (Case& c : cases) {
    Sandbox box;
    // Every case starts with this file, so the expected maps show both what was added and whether
    // the old content survived.
    box.write("p/BepInEx/config/keep.cfg", "old");
    auto n = unpack_config_zip(box / "p", c.zip.bytes(), c.prefixes, c.overwrite);
    ASSERT_TRUE(n) << c.what << ": " << n.error().text();
    EXPECT_EQ(*n, c.count) << c.what;
    EXPECT_EQ(files_below(box / "p/BepInEx/config"), c.want) << c.what;
    EXPECT_FALSE(fs::exists(box / "x.cfg")) << c.what;
    // Seen from the config folder, both "../x.cfg" and "a/../../x.cfg" would land here.
    EXPECT_FALSE(fs::exists(box / "p/BepInEx/x.cfg")) << c.what;
  }
}

TEST(ConfigUnpack, NamesThatAreNoUtf8AreWrittenAsTheSnapshotNamesThem) {
  // An overlong form and a surrogate look like UTF-8 to the archive reader's first glance.
  Sandbox box;
  // C1 81 is an overlong form of "A" and becomes two U+FFFD, one for each byte; ED A0 80 encodes
  // the surrogate D800 and becomes three. D0 90 is a valid Cyrillic letter and must stay as it is.
  const std::string archive =
      ZipWriter().add("c\xC1\x81.cfg", "1").add("c\xD0\x90.cfg", "2").add("s\xED\xA0\x80/x.cfg", "3").bytes();
  ASSERT_EQ(unpack_config_zip(box / "one", archive, {}, false).value(), 3u);
  EXPECT_EQ(files_below(box / "one/BepInEx/config"),
            (std::map<std::string, std::string>{{"c\xEF\xBF\xBD\xEF\xBF\xBD.cfg", "1"},
                                                {"c\xD0\x90.cfg", "2"},
                                                {"s\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD/x.cfg", "3"}}));
  // So a follower's copy snapshots exactly as the archive it came from.
  const std::string snapshot = config_snapshot_zip(box / "one").value();
  ASSERT_EQ(unpack_config_zip(box / "two", snapshot, {}, false).value(), 3u);
  EXPECT_EQ(config_snapshot_zip(box / "two").value(), snapshot);
}

TEST(ConfigUnpack, FailuresLeaveEarlierFilesAndNoHalfFile) {
  Sandbox box;
  box.write("p/BepInEx/config/b.cfg", "old b");
  // The broken entry stands in the middle, so one run shows what happens to the entry before it,
  // to the entry itself and to the one after it.
  const std::string archive = ZipWriter().add("a.cfg", "a").add_bad_crc("b.cfg", "new b").add("c.cfg", "c").bytes();
  auto bad = unpack_config_zip(box / "p", archive, {}, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Io);
  EXPECT_EQ(bad.error().detail(), "Invalid checksum");
  EXPECT_EQ(files_below(box / "p/BepInEx/config"),
            (std::map<std::string, std::string>{{"a.cfg", "a"}, {"b.cfg", "old b"}}))
      << "the entry before stays, the broken one replaces nothing, the later one is not looked at";
  EXPECT_EQ(std::distance(fs::directory_iterator(box / "p/BepInEx/config"), fs::directory_iterator()), 2)
      << "no temporary file is left";

  // The last input is one byte short of the smallest valid archive.
  for (const std::string& junk : {std::string(), std::string("not a zip at all"), kEmptyArchive.substr(0, 21)}) {
    auto r = unpack_config_zip(box / "q", junk, {}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Zip);
  }
  EXPECT_EQ(unpack_config_zip(box / "q", kEmptyArchive, {}, false).value(), 0u);
}

TEST(ConfigUnpack, LimitsHoldAgainstTheDirectoryAndTheData) {
  // Small limits let the cases reach both edges with a few bytes.
  const UnpackLimits limits{.entries = 3, .bytes = 100};
  struct Case {
    const char* what;
    ZipWriter zip;
    std::optional<std::string> error;  // none: unpacks
    // Files in the config folder after the call, which tells a refusal before the first write from
    // one in the middle.
    size_t files_left;
  };
  // Both limits are inclusive: 50 + 40 + 10 bytes in 3 entries pass. A folder counts as an entry
  // here, though not in the returned number. A stated 1 + 100 bytes is refused before anything is
  // written. In the last case the directory states 60 + 1 and passes, but the real data reaches
  // 120, so the unpacking stops within b and leaves only a.
  Case cases[] = {
      {"at the limits",
       ZipWriter().add("a", std::string(50, 'a')).add("b", std::string(40, 'b')).add("c", "0123456789"),
       {},
       3},
      {"one entry too many", ZipWriter().add("a", "1").add("b", "2").add("c", "3").add_dir("d/"),
       "archive holds more than 3 entries", 0},
      {"the directory claims too much",
       ZipWriter().add("a", "1").add(ZipItem{.name = "b", .data = "2", .stated_size = 100}),
       "archive unpacks to more than 100 bytes", 0},
      {"the directory lies",
       ZipWriter()
           .add("a", std::string(60, 'a'))
           .add(ZipItem{.name = "b", .data = std::string(60, 'b'), .stated_size = 1}),
       "archive unpacks to more than 100 bytes", 1},
  };
  for (Case& c : cases) {
    Sandbox box;
    auto r = unpack_config_zip(box / "p", c.zip.bytes(), {}, false, limits);
    if (!c.error) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind(), ErrorKind::Zip) << c.what;
      EXPECT_NE(r.error().detail().find(*c.error), std::string::npos) << c.what << ": " << r.error().detail();
    }
    std::error_code ec;
    size_t left = 0;
    // After an early refusal the folder may not exist; ec then ends the loop with a count of 0.
    for (auto it = fs::directory_iterator(box / "p/BepInEx/config", ec); !ec && it != fs::directory_iterator(); ++it)
      ++left;
    EXPECT_EQ(left, c.files_left) << c.what;
  }
}

TEST(ConfigUnpack, NothingIsWrittenThroughALink) {
  Sandbox box;
  box.write("outside/x.cfg", "outside");
  const std::string archive = ZipWriter().add("x.cfg", "from archive").add("sub/y.cfg", "y").bytes();

  // A linked config folder, or a linked folder inside it, is refused.
  for (const char* link : {"p/BepInEx/config", "p/BepInEx/config/sub"}) {
    SCOPED_TRACE(link);
    fs::remove_all(box / "p");
    // Only the parent is made, so that the link can take the place of the folder itself.
    fs::create_directories((box / link).parent_path());
    fs::create_directory_symlink(box / "outside", box / link);
    auto r = unpack_config_zip(box / "p", archive, {}, true);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().detail().find("is a symbolic link"), std::string::npos) << r.error().detail();
    EXPECT_EQ(box.read("outside/x.cfg"), "outside");
    // With sub linked to outside, sub/y.cfg would have ended up here.
    EXPECT_FALSE(fs::exists(box / "outside/y.cfg"));
  }

  // A link at a file's place is replaced by the file when overwriting, kept otherwise.
  fs::remove_all(box / "p");
  fs::create_directories(box / "p/BepInEx/config");
  fs::create_symlink(box / "outside/x.cfg", box / "p/BepInEx/config/x.cfg");
  // The count is 1 because sub/y.cfg is written while the link at x.cfg is kept.
  EXPECT_EQ(unpack_config_zip(box / "p", archive, {}, false).value(), 1u);
  EXPECT_TRUE(fs::is_symlink(box / "p/BepInEx/config/x.cfg"));
  EXPECT_EQ(unpack_config_zip(box / "p", archive, {}, true).value(), 2u);
  EXPECT_FALSE(fs::is_symlink(box / "p/BepInEx/config/x.cfg"));
  EXPECT_EQ(box.read("p/BepInEx/config/x.cfg"), "from archive");
  EXPECT_EQ(box.read("outside/x.cfg"), "outside");
}
