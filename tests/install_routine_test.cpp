/*
 * Checks how packages are resolved, downloaded, cached, unpacked and recorded in a profile. The
 * fixture fills a catalogue on a loopback site and saves a profile; the tests then call either the
 * command, which also resolves dependencies and saves, or install_mods and resolve_install_list
 * directly. Results are read back from the error text, the recorded progress events, the site's
 * request counts and the files on disk. A table of examples covers dependency resolution for the
 * different profile roles. The later tests break things on purpose, with damaged archives, cut
 * connections, links, two copies at once and a file-size limit, and check what is left behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>

#include "core/util.hpp"
#include "install/install.hpp"
#include "install/mod_files.hpp"
#include "support/child.hpp"
#include "support/harness.hpp"
#include "support/https_server.hpp"
#include "support/package_site.hpp"
#include "support/thunderstore_fixture.hpp"
#include "support/zip_writer.hpp"
#include "thunderstore/index.hpp"

using namespace tovik;
using namespace tovik::test;
namespace ts = tovik::thunderstore;

namespace {

// Joins the gtest fixture with PackageSite, which supplies the harness, the site and the profile
// helpers used below. English is switched on for each test because error texts are compared word
// for word; a test that wants Polish opens a nested LanguageScope.
struct InstallTest : ::testing::Test, PackageSite {
  LanguageScope english{true};

  Profile profile(std::vector<ModEntry> mods = {}, bool follower = false) {
    return save(std::move(mods), follower ? Role::Follower : Role::Unlinked);
  }
  // Keeps the profile's own order, so comparisons made with it also check how the list is sorted.
  static std::vector<std::string> names(const Profile& p) {
    std::vector<std::string> out;
    for (const auto& m : p.mods) out.push_back(m.fullName + "@" + m.version);
    return out;
  }
  // The version is pasted in as raw JSON: null asks for the latest, and a real version has to
  // bring its own quotes, as in R"("2.0.0")". The name is not escaped either.
  std::string install_args(const std::string& full_name, const std::string& version = "null") const {
    return R"({"profileId":")" + id + R"(","fullName":")" + full_name + R"(","version":)" + version + "}";
  }
  // The names in the package cache.
  std::set<std::string> cached() const {
    std::set<std::string> out;
    std::error_code ec;
    // The error code keeps a missing folder from throwing, so "no cache folder" and "an empty one"
    // both give an empty set.
    for (fs::directory_iterator it(h.data_dir() / "cache/packages", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      out.insert(it->path().filename().string());
    return out;
  }
  std::map<std::string, std::string> profile_tree() const { return tree_below(dir()); }
};

// A stored archive large enough to arrive in many pieces.
std::string large_archive(const std::string& name, char fill) {
  // Stored without compression, because 200,000 equal bytes would deflate to almost nothing and
  // arrive in one piece.
  ZipItem stored{.name = name, .data = std::string(200'000, fill), .deflate = false};
  return ZipWriter().add(stored).bytes();
}

}  // namespace

TEST_F(InstallTest, InstallsAPackageWithItsDependenciesAndThePack) {
  add("denikson", "BepInExPack_Valheim", {{"5.4.2202", {}}});
  // A lists the newest version first, and a request without a version must pick 2.0.0. B also has
  // 1.1.0, but A's dependency names 1.0.0, and that is the one expected.
  add("Own", "A", {{"2.0.0", {"Own-B-1.0.0", "denikson-BepInExPack_Valheim-5.4.2202"}}, {"1.0.0", {}}});
  add("Own", "B", {{"1.1.0", {}}, {"1.0.0", {}}});
  publish();
  profile();

  json::Value reply = h.ok("install_package", install_args("Own-A"));
  // The reply is in the profile's sorted order (pack, A, B). The install order, checked further
  // down through the labels, is pack, B, A.
  ASSERT_EQ(reply["mods"].size(), 3u);
  EXPECT_EQ(reply["mods"][0]["fullName"], "denikson-BepInExPack_Valheim");
  EXPECT_EQ(reply["mods"][1]["fullName"], "Own-A");
  EXPECT_EQ(reply["mods"][1]["version"], "2.0.0");
  EXPECT_EQ(reply["mods"][2]["fullName"], "Own-B");
  EXPECT_EQ(reply["mods"][2]["version"], "1.0.0");

  EXPECT_EQ(h.box.read("data/profiles/abcdef123456/winhttp.dll"), "loader 5.4.2202");
  EXPECT_EQ(h.box.read("data/profiles/abcdef123456/BepInEx/plugins/Own-A/A.dll"), "A 2.0.0");
  EXPECT_EQ(h.box.read("data/profiles/abcdef123456/BepInEx/plugins/Own-B/B.dll"), "B 1.0.0");
  EXPECT_TRUE(fs::exists(h.data_dir() / "cache/packages/Own-B-1.0.0.zip"));
  // The ".part" name is used while downloading; after success just the ".zip" remains.
  EXPECT_FALSE(fs::exists(h.data_dir() / "cache/packages/Own-B-1.0.0.part"));
  EXPECT_EQ(names(*load_profile(h.data_dir(), id)),
            (std::vector<std::string>{"denikson-BepInExPack_Valheim@5.4.2202", "Own-A@2.0.0", "Own-B@1.0.0"}));

  // Progress: download pieces, then "installing", in install order; "progress-done" last.
  auto events = h.sink->events();
  // Stops here on an empty list, since back() on an empty vector is undefined.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "progress-done");
  std::vector<std::string> installing;
  for (const auto& e : events) {
    if (e.name != "progress") continue;
    auto p = *json::parse(e.payload);
    std::string label = p["label"];
    // Download events carry the same label without this ending, so the filter leaves one entry per
    // installed package.
    if (label.ends_with(" - installing")) installing.push_back(label);
  }
  EXPECT_EQ(installing, (std::vector<std::string>{"[1/3] BepInExPack_Valheim 5.4.2202 - installing",
                                                  "[2/3] B 1.0.0 - installing", "[3/3] A 2.0.0 - installing"}));

  // Again: only A is reinstalled, from the cache, without a request.
  const int before = site.requests("/live/repository/packages/Own-A-2.0.0.zip");
  h.sink->clear();
  h.ok("install_package", install_args("Own-A", R"("2.0.0")"));
  EXPECT_EQ(site.requests("/live/repository/packages/Own-A-2.0.0.zip"), before);
  std::vector<std::string> labels;
  for (const auto& e : h.sink->events())
    if (e.name == "progress") labels.push_back((*json::parse(e.payload))["label"]);
  // The numbering is [1/1] since B and the pack are already held at the versions wanted. A label
  // without the ending would mean that A was downloaded again.
  EXPECT_EQ(labels, (std::vector<std::string>{"[1/1] A 2.0.0 - installing"}));
}

TEST_F(InstallTest, RefusalsBeforeAnythingIsInstalled) {
  // Own-X is missing twice, wanted by A at 1.0.0 and by B at 2.0.0, yet the message has to name it
  // once and before Own-Y.
  add("Own", "A", {{"1.0.0", {"Own-X-1.0.0", "Own-B-1.0.0", "Own-Y-1.0.0"}}});
  add("Own", "B", {{"1.0.0", {"Own-X-2.0.0"}}});
  add("Own", "C", {{"1.0.0", {}}});
  publish();
  // The held mod is not marked as the follower's own extra, so it counts as the owner's and can't
  // be installed over.
  profile({mod("Own-C", "1.0.0")}, /*follower=*/true);

  EXPECT_EQ(h.error("install_package", install_args("Own-A")), "Not found on Thunderstore: Own-X, Own-Y");
  EXPECT_EQ(h.error("install_package", install_args("Own-Nope")), "No such mod");
  EXPECT_EQ(h.error("install_package", install_args("Own-C")), "You already have this mod from the profile owner.");
  {
    // The two "not found" texts differ in Polish only.
    LanguageScope pl(false);
    EXPECT_EQ(h.error("install_package", install_args("Own-A")), "Nie znaleziono na Thunderstore: Own-X, Own-Y");
    Profile p = *load_profile(h.data_dir(), id);
    // Calling install_mods directly skips the resolving step and so reaches its own "not found"
    // text, which the command's earlier check would otherwise answer first.
    EXPECT_EQ(install_mods(h.state, p, {mod("Own-X", "1.0.0")}, index()).error().text(),
              "Nie ma na Thunderstore: Own-X");
    EXPECT_EQ(h.error("install_package", install_args("Own-Nope")), "Nie ma takiego moda");
    EXPECT_EQ(h.error("install_package", install_args("Own-C")), "Ten mod masz już od właściciela profilu.");
  }
  // Only the first load of the list ended a long operation.
  int done = 0;
  for (const auto& e : h.sink->events()) done += e.name == "progress-done";
  EXPECT_EQ(done, 1);
  // The refusals come before any download, so even the cache folder is not created.
  EXPECT_FALSE(fs::exists(h.data_dir() / "cache/packages"));
}

TEST_F(InstallTest, ResolvesRaisedVersionsAndSkipsHeldDependencies) {
  // The last two texts can't be read as owner, name and version. They are skipped silently: Own-F
  // is not in the catalogue, yet it is not reported as missing.
  add("Own", "A", {{"1.0.0", {"Own-B-1.0.0", "Own-C-1.0.0", "Own-E-1.0.0", "bad", "Own-F-1.0.0-beta"}}});
  add("Own", "B", {{"1.0.0", {"Own-D-1.0.0"}}});
  add("Own", "C", {{"1.0.0", {"Own-D-2.0.0"}}});
  add("Own", "D", {{"2.0.0", {}}, {"1.0.0", {}}});
  add("Own", "E", {{"3.0.0", {}}});  // 1.0.0 no longer listed
  const auto idx = index();

  Profile p;
  // B asks for D 1.0.0 and C for D 2.0.0, so D is raised to 2.0.0. The list reads as a
  // level-by-level walk (A, then B, C, E, then D) turned round, which puts each dependency before
  // the package that needs it.
  auto got = resolve_install_list(idx, p, "Own-A", "1.0.0");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            (std::vector<std::pair<std::string, std::string>>{
                {"Own-D", "2.0.0"}, {"Own-E", "3.0.0"}, {"Own-C", "1.0.0"}, {"Own-B", "1.0.0"}, {"Own-A", "1.0.0"}}));

  // D is held at 2.0.1, above the 2.0.0 wanted, and drops out. E is held at the 1.0.0 A asks for,
  // but that version is unlisted and becomes 3.0.0, so E is still installed. A stays in although
  // held, because it was asked for, and the unlisted 0.0.0 becomes its latest version.
  p.mods = {mod("Own-D", "2.0.1"), mod("Own-E", "1.0.0"), mod("Own-A", "1.0.0")};
  got = resolve_install_list(idx, p, "Own-A", "0.0.0");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::pair<std::string, std::string>>{
                      {"Own-E", "3.0.0"}, {"Own-C", "1.0.0"}, {"Own-B", "1.0.0"}, {"Own-A", "1.0.0"}}));
}

TEST_F(InstallTest, DownloadAddressesAndCacheNamesAreChecked) {
  // The first three addresses differ from an accepted one in a single respect: the scheme, a
  // capital letter in the host, and a host that merely begins with the right name.
  add("Own", "Http", {{"1.0.0", {}, "http://thunderstore.io/package/download/Own/Http/1.0.0/"}});
  add("Own", "Case", {{"1.0.0", {}, "https://Thunderstore.io/package/download/Own/Case/1.0.0/"}});
  add("Own", "Far", {{"1.0.0", {}, "https://thunderstore.io.evil.test/x.zip"}});
  // The version becomes part of the cache file's name, so one with path steps in it has to be
  // refused before any path is built from it. The 1.0.0 asked for is not listed, so this one is
  // chosen as the latest.
  add("Own", "Dots", {{"../../../evil", {}, "https://thunderstore.io/package/download/Own/Dots/x/"}});
  // The redirect's target exists on the site, so the zero request count below means that it was
  // never asked for, not that it was absent.
  site.serve("/down", "");
  site.redirect("/package/download/Own/Down/1.0.0/", "http://gcdn.thunderstore.io/down");
  add("Own", "Down", {{"1.0.0", {}, "https://thunderstore.io/package/download/Own/Down/1.0.0/"}});
  add("Own", "Gone", {{"1.0.0", {}, "https://gcdn.thunderstore.io/missing.zip"}});
  const std::string far_gone = "https://gcdn.thunderstore.io/" + std::string(3'000, 'g') + ".zip";
  add("Own", "FarGone", {{"1.0.0", {}, far_gone}});
  const auto idx = index();
  // A cached archive does not make a refused address acceptable.
  h.box.write("data/cache/packages/Own-Http-1.0.0.zip", ZipWriter().add("a.dll", "a").bytes());
  Profile p = profile();

  // Hands back the error text, or "ok". The attempts share one profile, so the empty list at the
  // end speaks for all of them.
  auto attempt = [&](const std::string& name) {
    auto r = install_mods(h.state, p, {mod(name, "1.0.0")}, idx);
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(attempt("Own-Http"),
            "Rejected a non-Thunderstore URL: http://thunderstore.io/package/download/Own/Http/1.0.0/");
  EXPECT_EQ(attempt("Own-Case"),
            "Rejected a non-Thunderstore URL: https://Thunderstore.io/package/download/Own/Case/1.0.0/");
  EXPECT_EQ(attempt("Own-Far"), "Rejected a non-Thunderstore URL: https://thunderstore.io.evil.test/x.zip");
  EXPECT_EQ(attempt("Own-Dots"), "Invalid version number: ../../../evil");
  EXPECT_TRUE(attempt("Own-Down").starts_with("Network error: ")) << "a redirect to http is not followed";
  EXPECT_EQ(site.requests("/down"), 0);
  EXPECT_EQ(attempt("Own-Gone"), "Network error: HTTP status 404 for url (https://gcdn.thunderstore.io/missing.zip)");
  // Long addresses are cut to 200 characters and an ellipsis: the 29 characters up to the last
  // slash, then 171 of the 3000 letters.
  EXPECT_EQ(attempt("Own-FarGone"), "Network error: HTTP status 404 for url (" + far_gone.substr(0, 200) + "…)");
  EXPECT_EQ(attempt("Own-Missing"), "Not found on Thunderstore: Own-Missing");
  // A name of 10,001 characters, shortened in the message to "Own-" and 196 letters.
  const std::string huge = "Own-" + std::string(9'997, 'M');
  EXPECT_EQ(attempt(huge), "Not found on Thunderstore: " + huge.substr(0, 200) + "…");
  EXPECT_TRUE(p.mods.empty());
  // A refused or failed item leaves no progress event, not even those whose request went out and
  // got a 404.
  EXPECT_EQ(h.sink->events().size(), 0u);
}

TEST_F(InstallTest, StopsAtTheFirstFailureKeepingEarlierItems) {
  add("Own", "A", {{"1.0.0", {}}});
  add("Own", "Z", {{"1.0.0", {}}});
  const auto idx = index();
  // The lower-case "own-a" is a different mod from "Own-A": names are matched exactly, so the
  // install adds an entry instead of replacing this one.
  Profile p = profile({mod("own-a", "0.1.0"), mod("Own-Z", "0.5.0")});

  ModEntry custom = mod("Custom-Mine", "1.0.0");
  custom.custom = CustomFile{"Mine.dll", std::string(64, 'a'), 3};
  // Three items with the failure in the middle. A asks for an unlisted version and gets 1.0.0, the
  // custom file is absent, and Z is never reached, so it stays at 0.5.0.
  auto r = install_mods(h.state, p, {mod("Own-A", "9.9.9", false), custom, mod("Own-Z", "1.0.0")}, idx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Custom mod file Mine.dll is missing");
  // A recorded at its latest version, switched off; the list sorted by lower-cased name.
  EXPECT_EQ(names(p), (std::vector<std::string>{"own-a@0.1.0", "Own-A@1.0.0", "Own-Z@0.5.0"}));
  EXPECT_FALSE(p.mods[1].enabled);
  // A mod recorded as switched off has ".old" added to its file's name on the disk.
  EXPECT_TRUE(fs::exists(dir() / "BepInEx/plugins/Own-A/A.dll.old"));

  // The custom file in place: installed, recorded with its record.
  h.box.write("data/cache/custom/" + std::string(64, 'a') + ".dll", "dll");
  // Carries on with the same profile object, so A from the failed run must still be there beside
  // the two new results.
  ASSERT_TRUE(install_mods(h.state, p, {custom, mod("Own-Z", "1.0.0")}, idx));
  EXPECT_EQ(names(p), (std::vector<std::string>{"Custom-Mine@1.0.0", "own-a@0.1.0", "Own-A@1.0.0", "Own-Z@1.0.0"}));
  // Guards the next line, which reads through the optional.
  ASSERT_TRUE(p.mods[0].custom);
  EXPECT_EQ(p.mods[0].custom->file_name, "Mine.dll");
  EXPECT_EQ(h.box.read("data/profiles/abcdef123456/BepInEx/plugins/Custom-Mine/Mine.dll"), "dll");
}

TEST_F(InstallTest, AFailedItemStillSavesTheFinishedOnes) {
  std::string big(200'000, '\0');
  // Multiplying by a large odd number scatters the bytes so that deflate gains little, and the
  // archive stays big enough to be sent in pieces.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string url = site.add_archive("Own", "B", "1.0.0", ZipWriter().add("B.dll", big).bytes(),
                                           ThunderstoreFixture::Transfer::Chunked);
  add("Own", "B", {{"1.0.0", {}, url}});
  // C is named before B, and the turned-round order installs B first. That puts the broken C in
  // the middle, with one finished item before it and one untouched after it.
  add("Own", "A", {{"1.0.0", {"Own-C-1.0.0", "Own-B-1.0.0"}}});  // installs B, C, A
  add("Own", "C", {{"1.0.0", {}, "https://gcdn.thunderstore.io/broken.zip"}});
  publish();
  profile();

  EXPECT_EQ(h.error("install_package", install_args("Own-A")),
            "Network error: HTTP status 404 for url (https://gcdn.thunderstore.io/broken.zip)");
  // The command answered with an error, yet the profile on disk already records B. C and A are
  // absent.
  EXPECT_EQ(names(*load_profile(h.data_dir(), id)), (std::vector<std::string>{"Own-B@1.0.0"}));
  auto events = h.sink->events();
  EXPECT_EQ(events.back().name, "progress-done");
  // Without a length the total is 0 and the count of bytes grows.
  uint64_t last = 0;
  int pieces = 0;
  for (const auto& e : events) {
    if (e.name != "progress") continue;
    auto p = *json::parse(e.payload);
    // Exactly this label, without the "installing" ending, marks the download events of B.
    if (p["label"] != "[1/3] B 1.0.0") continue;
    EXPECT_EQ(p["total"], 0u);
    EXPECT_GT(p["done"].get<uint64_t>(), last);
    last = p["done"];
    ++pieces;
  }
  EXPECT_GE(pieces, 1);
  // The last count reported equals the size of the file in the cache, so no bytes went unreported.
  EXPECT_EQ(last, fs::file_size(h.data_dir() / "cache/packages/Own-B-1.0.0.zip"));
}

TEST_F(InstallTest, DownloadProgressCarriesTheExactContentLength) {
  ZipItem stored;
  stored.name = "L.dll";
  stored.data = std::string(200'000, 'L');
  stored.deflate = false;  // large on the wire: many pieces
  const std::string bytes = ZipWriter().add(stored).bytes();
  // No transfer kind is given here, unlike in the test above, and the answer then announces its
  // length; the total of each event has to equal it.
  add("Own", "L", {{"1.0.0", {}, site.add_archive("Own", "L", "1.0.0", bytes)}});
  Profile p = profile();
  ASSERT_TRUE(install_mods(h.state, p, {mod("Own-L", "1.0.0")}, index()));
  uint64_t last = 0;
  int pieces = 0;
  for (const auto& e : h.sink->events()) {
    auto payload = *json::parse(e.payload);
    if (payload["label"] != "[1/1] L 1.0.0") continue;
    EXPECT_EQ(payload["total"], bytes.size());
    EXPECT_GT(payload["done"].get<uint64_t>(), last);
    last = payload["done"];
    ++pieces;
  }
  // Two or more events show that progress is reported during the download and not just once at its
  // end.
  EXPECT_GE(pieces, 2);
  EXPECT_EQ(last, bytes.size());
}

TEST_F(InstallTest, CacheFilesAreNeverWrittenThroughALink) {
  add("Own", "A", {{"1.0.0", {}}});
  const auto idx = index();
  Profile p = profile();
  h.box.write("outside.bin", "outside");
  fs::create_directories(h.data_dir() / "cache/packages");
  // Puts a link where the temporary file will be written. Writing through it would overwrite
  // outside.bin, so the link itself has to be replaced.
  fs::create_symlink(h.box / "outside.bin", h.data_dir() / "cache/packages/Own-A-1.0.0.part");

  ASSERT_TRUE(install_mods(h.state, p, {mod("Own-A", "1.0.0")}, idx));
  EXPECT_EQ(h.box.read("outside.bin"), "outside");
  // symlink_status looks at the link and not at its target, so a link left behind would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(h.data_dir() / "cache/packages/Own-A-1.0.0.part")));
  EXPECT_EQ(h.box.read("data/profiles/abcdef123456/BepInEx/plugins/Own-A/A.dll"), "A 1.0.0");

  // A linked packages folder is refused, not written into.
  fs::remove_all(h.data_dir() / "cache/packages");
  fs::create_directories(h.box / "elsewhere");
  fs::create_directory_symlink(h.box / "elsewhere", h.data_dir() / "cache/packages");
  auto r = install_mods(h.state, p, {mod("Own-A", "1.0.0")}, idx);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("is a symbolic link"), std::string::npos) << r.error().text();
  EXPECT_TRUE(fs::is_empty(h.box / "elsewhere"));
}

namespace {

// One dependency-resolution example of installing a package: the catalogue, what the profile
// holds, the request, and what the command installs, answers and saves.
struct Pkg {
  std::string owner, name;
  std::vector<Ver> versions;
};
using Role = PackageSite::Role;
// Filled with designated initialisers, which must follow the order of these fields; a field left
// out keeps the default given here.
struct Example {
  // Also becomes part of the gtest name, so it must be unique in the table and made of letters,
  // digits or underscores.
  std::string what{};
  std::vector<Pkg> packages{};
  std::vector<ModEntry> held{};
  Role role = Role::Unlinked;
  std::string request = "Own-A";
  std::string version = "null";         // JSON
  std::vector<std::string> installs{};  // "name version" of each "installing" label, in order
  std::vector<std::string> mods{};      // the saved profile's mods, see `describe`
  // With installs also filled in, the command fails part way and keeps what was finished before
  // the failure.
  std::string error{};                  // empty: the command succeeds
};

// These constants are used to build kExamples. Within one file such objects are initialised from
// top to bottom, so they have to stay above the table.
const Ver kPack{"5.4.2202", {}};
const Pkg kPackPkg{"denikson", "BepInExPack_Valheim", {kPack}};
const std::string kPackName = "denikson-BepInExPack_Valheim";

// With the flags left at their defaults this is a mod that is on, not an extra and not from a
// server, which in a follower's profile makes it the owner's.
ModEntry held(std::string name, std::string version, bool enabled = true, bool local_extra = false,
              bool from_server = false) {
  ModEntry m;
  m.fullName = std::move(name);
  m.version = std::move(version);
  m.enabled = enabled;
  m.localExtra = local_extra;
  m.fromServer = from_server;
  return m;
}

std::string describe(const ModEntry& m) {
  return m.fullName + "@" + m.version + (m.enabled ? "" : " off") + (m.localExtra ? " extra" : "") +
         (m.fromServer ? " server" : "");
}

const Example kExamples[] = {
    {.what = "DependsOnThePackIntoAProfileWithoutIt",
     .packages = {kPackPkg, {"Own", "A", {{"1.0.0", {kPackName + "-5.4.2202"}}}}},
     .installs = {"BepInExPack_Valheim 5.4.2202", "A 1.0.0"},
     .mods = {"denikson-BepInExPack_Valheim@5.4.2202", "Own-A@1.0.0"}},
    {.what = "DependsOnThePackHeldAtTheSameVersion",
     .packages = {kPackPkg, {"Own", "A", {{"1.0.0", {kPackName + "-5.4.2202"}}}}},
     .held = {held(kPackName, "5.4.2202")},
     .installs = {"A 1.0.0"},
     .mods = {"denikson-BepInExPack_Valheim@5.4.2202", "Own-A@1.0.0"}},
    {.what = "DependsOnThePackHeldAtANewerVersion",
     .packages = {kPackPkg, {"Own", "A", {{"1.0.0", {kPackName + "-5.4.2202"}}}}},
     .held = {held(kPackName, "5.4.2300")},
     .installs = {"A 1.0.0"},
     .mods = {"denikson-BepInExPack_Valheim@5.4.2300", "Own-A@1.0.0"}},
    {.what = "NoDependenciesGetsThePackFirstAtItsLatestVersion",
     .packages = {{"denikson", "BepInExPack_Valheim", {{"5.4.2300", {}}, kPack}}, {"Own", "A", {{"1.0.0", {}}}}},
     .installs = {"BepInExPack_Valheim 5.4.2300", "A 1.0.0"},
     .mods = {"denikson-BepInExPack_Valheim@5.4.2300", "Own-A@1.0.0"}},
    {.what = "NoPackInTheCatalogueInstallsOnlyThePackage",
     .packages = {{"Own", "A", {{"1.0.0", {}}}}},
     .installs = {"A 1.0.0"},
     .mods = {"Own-A@1.0.0"}},
    {.what = "ARaisedDependencyIsWalkedAgainAndInstalledFirst",
     .packages = {kPackPkg,
                  {"Own", "A", {{"1.0.0", {"Own-B-1.0.0", "Own-C-1.0.0"}}}},
                  {"Own", "B", {{"1.0.0", {"Own-D-1.0.0"}}}},
                  {"Own", "C", {{"1.0.0", {"Own-D-2.0.0"}}}},
                  {"Own", "D", {{"2.0.0", {}}, {"1.0.0", {}}}}},
     .held = {held(kPackName, "5.4.2202")},
     .installs = {"D 2.0.0", "C 1.0.0", "B 1.0.0", "A 1.0.0"},
     .mods = {"denikson-BepInExPack_Valheim@5.4.2202", "Own-A@1.0.0", "Own-B@1.0.0", "Own-C@1.0.0",
              "Own-D@2.0.0"}},
    {.what = "AnUnlistedDependencyVersionInstallsTheLatest",
     .packages = {kPackPkg, {"Own", "A", {{"1.0.0", {"Own-B-0.9.0"}}}}, {"Own", "B", {{"1.2.0", {}}, {"1.1.0", {}}}}},
     .held = {held(kPackName, "5.4.2202")},
     .installs = {"B 1.2.0", "A 1.0.0"},
     .mods = {"denikson-BepInExPack_Valheim@5.4.2202", "Own-A@1.0.0", "Own-B@1.2.0"}},
    {.what = "UnreadableDependencyTextsAreIgnored",
     .packages = {kPackPkg, {"Own", "A", {{"1.0.0", {"Own-B", "Own-B-1.0.0-beta", "Own-B-1.0"}}}},
                  {"Own", "B", {{"1.0.0", {}}}}},
     .held = {held(kPackName, "5.4.2202")},
     .installs = {"A 1.0.0"},
     .mods = {"denikson-BepInExPack_Valheim@5.4.2202", "Own-A@1.0.0"}},
    {.what = "AHigherHeldDependencyIsLeftOutWithItsFlags",
     .packages = {kPackPkg, {"Own", "A", {{"1.0.0", {"Own-B-1.0.0"}}}}, {"Own", "B", {{"1.0.0", {}}}}},
     .held = {held(kPackName, "5.4.2202"), held("Own-B", "1.5.0", false, true)},
     .role = Role::Owner,
     .installs = {"A 1.0.0"},
     .mods = {"denikson-BepInExPack_Valheim@5.4.2202", "Own-A@1.0.0", "Own-B@1.5.0 off extra"}},
    {.what = "ALowerHeldDependencyIsReinstalledOnAndAsTheFollowersOwn",
     .packages = {kPackPkg, {"Own", "A", {{"1.0.0", {"Own-B-1.0.0"}}}}, {"Own", "B", {{"1.0.0", {}}}}},
     .held = {held(kPackName, "5.4.2202"), held("Own-B", "0.5.0", false, false, true)},
     .role = Role::Follower,
     .installs = {"B 1.0.0", "A 1.0.0"},
     .mods = {"denikson-BepInExPack_Valheim@5.4.2202", "Own-A@1.0.0 extra", "Own-B@1.0.0 extra"}},
    {.what = "ReinstallingAtTheSameVersionSwitchesOnAndClearsTheOwnersMark",
     .packages = {kPackPkg, {"Own", "A", {{"1.0.0", {}}}}},
     .held = {held(kPackName, "5.4.2202"), held("Own-A", "1.0.0", false, true)},
     .role = Role::Owner,
     .installs = {"A 1.0.0"},
     .mods = {"denikson-BepInExPack_Valheim@5.4.2202", "Own-A@1.0.0"}},
    {.what = "MissingDependenciesAreNamedOnceInTheOrderFound",
     .packages = {kPackPkg, {"Own", "A", {{"1.0.0", {"Own-X-1.0.0", "Own-B-1.0.0", "Own-Y-1.0.0"}}}},
                  {"Own", "B", {{"1.0.0", {"Own-X-2.0.0"}}}}},
     .error = "Not found on Thunderstore: Own-X, Own-Y"},
    {.what = "AFollowersNewPackageAndThePackAreTheirOwn",
     .packages = {kPackPkg, {"Own", "A", {{"1.0.0", {"Own-B-1.0.0"}}}}, {"Own", "B", {{"1.0.0", {}}}}},
     .held = {held("Own-C", "1.0.0")},
     .role = Role::Follower,
     .installs = {"BepInExPack_Valheim 5.4.2202", "B 1.0.0", "A 1.0.0"},
     .mods = {"denikson-BepInExPack_Valheim@5.4.2202 extra", "Own-A@1.0.0 extra", "Own-B@1.0.0 extra",
              "Own-C@1.0.0"}},
    {.what = "AFollowerCannotInstallTheOwnersMod",
     .packages = {kPackPkg, {"Own", "A", {{"1.0.0", {}}}}},
     .held = {held("Own-A", "1.0.0")},
     .role = Role::Follower,
     .error = "You already have this mod from the profile owner."},
    {.what = "AFollowerReinstallsTheirOwnExtra",
     .packages = {kPackPkg, {"Own", "A", {{"1.0.0", {}}}}},
     .held = {held(kPackName, "5.4.2202"), held("Own-A", "1.0.0", false, true)},
     .role = Role::Follower,
     .installs = {"A 1.0.0"},
     .mods = {"denikson-BepInExPack_Valheim@5.4.2202", "Own-A@1.0.0 extra"}},
    {.what = "AnUnlistedRequestedVersionInstallsTheLatest",
     .packages = {kPackPkg, {"Own", "A", {{"2.0.0", {}}, {"1.0.0", {}}}}},
     .held = {held(kPackName, "5.4.2202")},
     .version = R"("0.0.0")",
     .installs = {"A 2.0.0"},
     .mods = {"denikson-BepInExPack_Valheim@5.4.2202", "Own-A@2.0.0"}},
    {.what = "AnUnknownRequestIsNoSuchMod",
     .packages = {kPackPkg},
     .request = "Own-Nope",
     .error = "No such mod"},
    {.what = "AFailureOfTheThirdOfFourKeepsTheFirstTwo",
     .packages = {kPackPkg,
                  {"Own", "A", {{"1.0.0", {"Own-B-1.0.0", "Own-C-1.0.0", "Own-D-1.0.0"}}}},
                  {"Own", "B", {{"1.0.0", {}, "https://gcdn.thunderstore.io/broken.zip"}}},
                  {"Own", "C", {{"1.0.0", {}}}},
                  {"Own", "D", {{"1.0.0", {}}}}},
     .held = {held(kPackName, "5.4.2202")},
     .installs = {"D 1.0.0", "C 1.0.0"},
     .mods = {"denikson-BepInExPack_Valheim@5.4.2202", "Own-C@1.0.0", "Own-D@1.0.0"},
     .error = "Network error: HTTP status 404 for url (https://gcdn.thunderstore.io/broken.zip)"},
};

// gtest finds this through the argument's namespace and prints the name on a failure, in place of
// the raw bytes of the struct.
void PrintTo(const Example& ex, std::ostream* os) { *os << ex.what; }

// Brings the package fixture and the table's parameter together, so each example starts with a
// fresh site and an empty sandbox.
struct DependencyExample : InstallTest, ::testing::WithParamInterface<Example> {};

}  // namespace

// Publishes the example's catalogue, saves its profile with matching files on disk, runs the
// command once, and compares the labels, the saved mods, the reply and the folders with the row.
TEST_P(DependencyExample, InstallsTheResolvedList) {
  const Example& ex = GetParam();
  for (const Pkg& p : ex.packages) add(p.owner, p.name, p.versions);
  publish();
  Profile before = save(ex.held, ex.role);
  // Whatever the profile held is on the disk switched the way its entry says.
  for (const ModEntry& m : ex.held)
    if (m.fullName != kPackName)
      h.box.write("data/profiles/" + id + "/BepInEx/plugins/" + m.fullName + (m.enabled ? "/old.dll" : "/old.dll.old"),
                  "old");

  // Uses call() and keeps the whole reply, since a row may expect either success or an error.
  const Reply reply = h.call("install_package", install_args(ex.request, ex.version));
  std::vector<std::string> installs;
  int done = 0;
  for (const auto& e : h.sink->events()) {
    done += e.name == "progress-done";
    if (e.name != "progress") continue;
    std::string label = (*json::parse(e.payload))["label"];
    if (!label.ends_with(" - installing")) continue;
    // Cuts "[2/3] B 1.0.0 - installing" down to "B 1.0.0": first the part up to "] ", then the
    // ending.
    label = label.substr(label.find("] ") + 2);
    installs.push_back(label.substr(0, label.size() - std::string_view(" - installing").size()));
  }
  EXPECT_EQ(installs, ex.installs);

  // Read back from disk, so the comparison is with what was saved and not with what the command
  // answered.
  const Profile saved = *load_profile(h.data_dir(), id);
  std::vector<std::string> mods;
  for (const ModEntry& m : saved.mods) mods.push_back(describe(m));
  if (ex.error.empty()) {
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(mods, ex.mods);
    // The answer must be the saved profile itself in reply form, which ties the two results
    // together.
    EXPECT_EQ(reply.json, to_profile_reply(saved));
    EXPECT_EQ(done, 2) << "the list's first load and the install";
    EXPECT_EQ(h.sink->events().back().name, "progress-done");
  } else {
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(*json::parse(reply.json), ex.error);
    if (ex.installs.empty()) {  // refused before installing: nothing saved, no end of an install
      std::vector<std::string> kept;
      for (const ModEntry& m : ex.held) kept.push_back(describe(m));
      EXPECT_EQ(mods, kept);
      EXPECT_EQ(done, 1) << "only the list's first load";
      EXPECT_FALSE(fs::exists(h.data_dir() / "cache/packages"));
    } else {
      // A failure part way still saves the finished items and still ends the operation with its
      // event, just as a success does.
      EXPECT_EQ(mods, ex.mods);
      EXPECT_EQ(done, 2);
      EXPECT_EQ(h.sink->events().back().name, "progress-done");
    }
  }
  // Every installed package's folder holds only the new files, switched as recorded.
  for (const ModEntry& m : saved.mods) {
    // The pack is left out because its files do not go into a plugins folder under its own name.
    if (m.fullName == kPackName) continue;
    // The labels have no owner, so "B 1.0.0" is matched with "Own-B"; each package in the table
    // besides the pack belongs to "Own".
    const bool installed = std::ranges::any_of(ex.installs, [&](const std::string& s) {
      return m.fullName == "Own-" + s.substr(0, s.find(' '));
    });
    if (!installed) continue;
    const std::string base = "data/profiles/" + id + "/BepInEx/plugins/" + m.fullName + "/";
    // Dropping the four characters of "Own-" gives the file's name: Own-B at 1.0.0 must hold B.dll
    // with the text "B 1.0.0", or B.dll.old if it is switched off.
    const std::string dll = base + m.fullName.substr(4) + ".dll" + (m.enabled ? "" : ".old");
    EXPECT_EQ(h.box.read(dll), m.fullName.substr(4) + " " + m.version) << ex.what;
    // The old file was written under one of two names depending on its switch, so both are
    // checked. A leftover would mean that the folder was merged and not replaced.
    EXPECT_FALSE(fs::exists(h.box.root() / (base + "old.dll"))) << ex.what;
    EXPECT_FALSE(fs::exists(h.box.root() / (base + "old.dll.old"))) << ex.what;
  }
}

// Names each instance after its row, so a single example can be picked with a gtest filter.
INSTANTIATE_TEST_SUITE_P(Examples, DependencyExample, ::testing::ValuesIn(kExamples),
                         [](const auto& info) { return info.param.what; });

TEST_F(InstallTest, CachedArchivesAreInstalledWithoutARequest) {
  add("Own", "A", {{"1.0.0", {}}});
  add("Own", "B", {{"1.0.0", {}}});
  add("Own", "C", {{"1.0.0", {}}});
  const auto idx = index();
  // The text "cached C" differs from the "C 1.0.0" the site would serve, so the installed file
  // itself shows where it came from.
  for (std::string n : {"A", "B", "C"})
    h.box.write("data/cache/packages/Own-" + n + "-1.0.0.zip", ZipWriter().add(n + ".dll", "cached " + n).bytes());
  Profile p = profile();

  ASSERT_TRUE(install_mods(h.state, p, {mod("Own-A", "1.0.0"), mod("Own-B", "1.0.0"), mod("Own-C", "1.0.0")}, idx));
  for (std::string n : {"A", "B", "C"}) EXPECT_EQ(site.requests("/package/download/Own/" + n + "/1.0.0/"), 0);
  EXPECT_EQ(h.box.read("data/profiles/abcdef123456/BepInEx/plugins/Own-C/C.dll"), "cached C");
  std::vector<std::string> seen;
  // Compares whole payloads, key order included. With nothing to download, each package reports
  // one event, already at 1 of 1.
  for (const auto& e : h.sink->events()) seen.push_back(e.name + " " + e.payload);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(progress {"label":"[1/3] A 1.0.0 - installing","done":1,"total":1})",
                      R"(progress {"label":"[2/3] B 1.0.0 - installing","done":1,"total":1})",
                      R"(progress {"label":"[3/3] C 1.0.0 - installing","done":1,"total":1})",
                  }));

  // A custom item whose file is missing fails before its own progress event.
  h.sink->clear();
  ModEntry custom = mod("Custom-Mine", "1.0.0");
  custom.custom = CustomFile{"Mine.dll", std::string(64, 'b'), 3};
  auto r = install_mods(h.state, p, {mod("Own-A", "1.0.0"), custom}, idx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Custom mod file Mine.dll is missing");
  // The single event belongs to Own-A. The custom item must find its file before it announces
  // anything.
  ASSERT_EQ(h.sink->events().size(), 1u);
  LanguageScope pl(false);
  EXPECT_EQ(install_mods(h.state, p, {custom}, idx).error().text(), "Brak pliku własnego moda Mine.dll");
}

// Two copies of the program (the window and the server on one data folder) download the same
// archive at once. The copy whose temporary file the other replaced still installs from its
// own download, and the cache keeps one whole archive.
TEST(TwoCopiesInstallTest, OneArchiveDownloadedByBothAtOnceInstallsInBoth) {
  LanguageScope english{true};
  ZipItem stored;
  stored.name = "A.dll";
  stored.data = std::string(200'000, 'A');
  stored.deflate = false;  // large on the wire: the first answer can stop halfway
  const std::string archive = ZipWriter().add(stored).bytes();
  StallGate gate;
  // Atomic because the two copies' requests can be handled on different server threads.
  std::atomic<int> requests = 0;
  HttpsServer server;
  server.routes().Get("/package/download/Own/A/1.0.0/", [&](const httplib::Request&, httplib::Response& res) {
    if (++requests > 1) {
      res.set_content(archive, "application/zip");
      return;
    }
    // The first answer sends half, then waits until the other copy is done.
    res.set_content_provider(archive.size(), "application/zip", [&](size_t offset, size_t, httplib::DataSink& sink) {
      // The provider is called again with the offset reached so far: the first call sends the
      // first half at once, the second waits in the gate and then sends the rest.
      if (offset > 0) gate.hold();
      const size_t n = offset == 0 ? archive.size() / 2 : archive.size() - offset;
      sink.write(archive.data() + offset, n);
      return true;
    });
  });
  server.start();
  auto index = ts::parse_index(
      R"([{"name":"A","full_name":"Own-A","owner":"Own","versions":[{"version_number":"1.0.0",)"
      R"("download_url":"https://thunderstore.io/package/download/Own/A/1.0.0/","dependencies":[]}]}])");
  ASSERT_TRUE(index) << index.error().detail();

  // Declared after the server, so their kept-alive connections go before it stops.
  Harness first(server.client_options());
  // A second program is imitated by a second state with its own client and event sink; the data
  // folder is what they have in common.
  AppState second;
  second.data_dir = first.data_dir();
  second.client = HttpClient::create(server.client_options()).value();
  second.events = std::make_shared<RecordingSink>();
  ModEntry item;
  item.fullName = "Own-A";
  item.version = "1.0.0";
  auto profile = [&](const std::string& id) {
    Profile p;
    p.id = id;
    p.name = id;
    p.createdAt = "2025-01-01T00:00:00+00:00";
    // An EXPECT, as a gtest ASSERT can't be used in a function that returns a value.
    EXPECT_TRUE(save_profile(first.data_dir(), p));
    return p;
  };
  Profile a = profile("aaaaaaaaaaaa");
  Profile b = profile("bbbbbbbbbbbb");
  const fs::path part = first.data_dir() / "cache/packages/Own-A-1.0.0.part";

  auto installed_a = std::async(std::launch::async, [&] { return install_mods(first.state, a, {item}, *index); });
  // Waits until exactly half the archive is on the disk, so the second copy is sure to meet the
  // first one's temporary file. While the file is missing, file_size gives its error value, which
  // doesn't match.
  ASSERT_TRUE(wait_for([&] {
    std::error_code ec;
    return fs::file_size(part, ec) == archive.size() / 2;
  }));
  // Runs to its end while the first download is still held. It must not be started after the
  // release, or the two would no longer overlap.
  auto installed_b = install_mods(second, b, {item}, *index);
  gate.release();
  auto result_a = installed_a.get();

  ASSERT_TRUE(installed_b) << installed_b.error().text();
  ASSERT_TRUE(result_a) << result_a.error().text();
  for (const char* id : {"aaaaaaaaaaaa", "bbbbbbbbbbbb"})
    EXPECT_EQ(first.box.read(std::string("data/profiles/") + id + "/BepInEx/plugins/Own-A/A.dll"), stored.data) << id;
  // Compared byte for byte, so a mixture of the two downloads would be noticed even if it still
  // opened.
  EXPECT_EQ(first.box.read("data/cache/packages/Own-A-1.0.0.zip"), archive);
  EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
}

// An archive that fails while unpacking, whether the update's or a fresh install's, leaves
// the profile folder and profile.json as they were: the old version's files, no file of a
// new package (its config files included), no staging folder.
TEST_F(InstallTest, AFailedUnpackLeavesTheProfileAsItWas) {
  // The bad entry comes last, so a config file and a plugin file have been read without error by
  // the time the checksum fails. That makes leftovers possible and the test meaningful.
  const auto broken = [](const std::string& name) {
    return ZipWriter()
        .add("config/" + name + ".cfg", "new config")
        .add(name + ".dll", "new")
        .add_bad_crc("zz.dll", std::string(20000, 'z'))
        .bytes();
  };
  add("Own", "A", {{"2.0.0", {}, site.add_archive("Own", "A", "2.0.0", broken("A"))}, {"1.0.0"}});
  add("Own", "B", {{"1.0.0", {}, site.add_archive("Own", "B", "1.0.0", broken("B"))}});
  publish();
  profile();
  // Installs the old version first, which gives the failed update something to preserve.
  h.ok("install_package", install_args("Own-A", R"("1.0.0")"));
  h.box.write("data/profiles/" + id + "/BepInEx/config/user.cfg", "user's");
  // Taken after the user's own config file is written, so that file is part of what must survive.
  const auto before = profile_tree();
  const std::string record = h.box.read("data/profiles/" + id + "/profile.json");

  // The names are null instead of a list; Own-A is the one mod held, and its update leads to the
  // broken 2.0.0.
  EXPECT_EQ(h.error("update_mods", R"({"profileId":")" + id + R"(","names":null})"), "File error: Invalid checksum");
  EXPECT_EQ(profile_tree(), before);
  EXPECT_EQ(names(*load_profile(h.data_dir(), id)), (std::vector<std::string>{"Own-A@1.0.0"}));

  EXPECT_EQ(h.error("install_package", install_args("Own-B")), "File error: Invalid checksum");
  // B was never installed, so a new plugin folder or config file of its own would show up as an
  // extra entry in the tree.
  EXPECT_EQ(profile_tree(), before);
  // Compares the raw file, so even a rewrite with the same mods but other bytes would fail.
  EXPECT_EQ(h.box.read("data/profiles/" + id + "/profile.json"), record);
}

// An answer that is no archive (an error page with status 200, an empty or cut body) never
// enters the package cache, and a failed download leaves no ".part" file: the next attempt
// downloads again and installs.
TEST_F(InstallTest, ABadOrFailedDownloadLeavesNothingInThePackageCache) {
  // A zip archive keeps its directory at the end, so the first half of this one can't be opened.
  const std::string good = large_archive("A.dll", 'A');
  using Transfer = ThunderstoreFixture::Transfer;
  // The two cut answers differ in who can notice. Sent in chunks, the half archive is a complete
  // answer, and just opening it reveals the damage; a connection closed halfway is a network error
  // already.
  struct Case {
    const char* what;
    std::string bytes;
    Transfer transfer;
    std::string error;
  };
  const std::string not_zip = "Invalid zip archive: invalid Zip archive: Not a zip archive";
  const Case cases[] = {
      {"an error page answered with 200", "<!DOCTYPE html><html>Sign in to the network</html>", Transfer::Length,
       not_zip},
      {"an empty answer", "", Transfer::Length, not_zip},
      {"an archive cut short but answered whole", good.substr(0, good.size() / 2), Transfer::Chunked, not_zip},
      {"a connection closed halfway", good, Transfer::CutOff, "Network error: "},
  };
  add("Own", "A", {{"1.0.0", {}, "https://gcdn.thunderstore.io/a.zip"}});
  const auto idx = index();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    site.serve("/a.zip", c.bytes, c.transfer);
    Profile p = profile();
    auto r = install_mods(h.state, p, {mod("Own-A", "1.0.0")}, idx);
    ASSERT_FALSE(r);
    // Compares the beginning alone, because the rest of a network error's text is not fixed here.
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    // An empty set rules out the ".zip" and the ".part" file alike.
    EXPECT_EQ(cached(), std::set<std::string>{});
    EXPECT_TRUE(p.mods.empty());
  }
  // The same address now gives a whole archive. The install can succeed only if nothing from the
  // four failures is used in its place.
  site.serve("/a.zip", good);
  Profile p = profile();
  ASSERT_TRUE(install_mods(h.state, p, {mod("Own-A", "1.0.0")}, idx));
  EXPECT_EQ(cached(), std::set<std::string>{"Own-A-1.0.0.zip"});
  EXPECT_EQ(h.box.read("data/profiles/" + id + "/BepInEx/plugins/Own-A/A.dll"), std::string(200'000, 'A'));
}

// A cached file that does not open as an archive (one stored before this check, or damaged
// on the disk) is removed, so the next attempt downloads the archive again.
TEST_F(InstallTest, ACachedFileThatIsNoArchiveGoesAndIsDownloadedAgain) {
  add("Own", "A", {{"1.0.0"}});
  const auto idx = index();
  h.box.write("data/cache/packages/Own-A-1.0.0.zip", "<html>Sign in to the network</html>");
  Profile p = profile();
  // The attempt that finds the bad file fails; it does not download a replacement by itself.
  auto r = install_mods(h.state, p, {mod("Own-A", "1.0.0")}, idx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Invalid zip archive: invalid Zip archive: Not a zip archive");
  EXPECT_EQ(cached(), std::set<std::string>{});

  ASSERT_TRUE(install_mods(h.state, p, {mod("Own-A", "1.0.0")}, idx));
  // One request over both attempts: the first used the cached file, the second had to fetch the
  // archive.
  EXPECT_EQ(site.requests("/package/download/Own/A/1.0.0/"), 1);
  EXPECT_EQ(h.box.read("data/profiles/" + id + "/BepInEx/plugins/Own-A/A.dll"), "A 1.0.0");
}

// An archive whose own bytes are damaged (one changed in transit, an entry cut short) still
// opens, so it entered the package cache; failing to unpack, it leaves the cache, and the
// next attempt downloads it again and installs. (One that failed for a full disk stays: see
// the next test.)
TEST_F(InstallTest, ADamagedArchiveLeavesTheCacheAndIsDownloadedAgain) {
  std::string text;
  // Varied numbers keep the text from shrinking to a few bytes, so the compressed data is long
  // enough to be damaged in the middle.
  for (int i = 0; text.size() < 20'000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + "\n";
  const ZipItem stored{.name = "A.dll", .data = std::string(20'000, 's'), .deflate = false};
  const ZipItem deflated{.name = "a.txt", .data = text};
  const std::string good = ZipWriter().add(stored).add(deflated).bytes();
  // Finds the data inside the archive. A local file header is 30 bytes followed by the name, so
  // the stored data starts at 35, and the deflated data at 35 + 20,000 + 30 + 5 = 20,070. Changing
  // the names, the order or the sizes of the entries moves these positions.
  const size_t stored_at = 30 + stored.name.size(), deflated_at = stored_at + stored.data.size() + 30 + 5;
  // Works on a copy and flips bits with XOR, so the byte is sure to differ from the original, and
  // the archive keeps its length and its directory.
  const auto changed = [&](size_t at, uint8_t bits) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ bits);
    return bytes;
  };
  ZipItem cut = deflated;
  cut.cut_to = 100;
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  // In stored data a changed byte alters nothing but the content, which the checksum alone can
  // reveal. Position 12,345 lies well inside the 20,000 stored bytes.
  const Case cases[] = {
      {"a byte changed in stored data", changed(stored_at + 12'345, 0x10), "File error: Invalid checksum"},
      {"a byte changed in deflated data", changed(deflated_at + 40, 0x10), "File error: Invalid checksum"},
      {"a deflate block of no type", changed(deflated_at, 0x06), "File error: Zlib error: data error"},
      {"an entry cut short", ZipWriter().add(stored).add(cut).bytes(), "File error: Invalid checksum"},
  };
  add("Own", "A", {{"1.0.0", {}, "https://gcdn.thunderstore.io/a.zip"}});
  const auto idx = index();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    site.serve("/a.zip", c.bytes);
    Profile p = profile();
    auto r = install_mods(h.state, p, {mod("Own-A", "1.0.0")}, idx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(cached(), std::set<std::string>{});

    site.serve("/a.zip", good);
    // Read after the failed attempt, so the single extra request below belongs to the second
    // install.
    const int requests = site.requests("/a.zip");
    ASSERT_TRUE(install_mods(h.state, p, {mod("Own-A", "1.0.0")}, idx));
    EXPECT_EQ(site.requests("/a.zip"), requests + 1);
    EXPECT_EQ(h.box.read("data/profiles/" + id + "/BepInEx/plugins/Own-A/a.txt"), text);
    EXPECT_EQ(h.box.read("data/cache/packages/Own-A-1.0.0.zip"), good);
    // Clears the good archive away; otherwise the next case would install from the cache and never
    // see its damaged bytes.
    fs::remove(h.data_dir() / "cache/packages/Own-A-1.0.0.zip");
  }
}

// A full disk (a file-size limit in a child process): the download that does not fit leaves
// no ".part" file, and an archive that fits but unpacks beyond the limit changes nothing of
// the installed version.
TEST_F(InstallTest, AFullDiskLeavesNoPartFileAndTheOldVersion) {
  // 300,000 zero bytes compress to a tiny archive. It fits under the limit of 100,000 as a
  // download, and the limit is hit only when A.dll is written out.
  const std::string zeros = ZipWriter().add("A.dll", std::string(300'000, '\0')).bytes();  // inflates past it
  add("Own", "A",
      {{"3.0.0", {}, site.add_archive("Own", "A", "3.0.0", zeros)},
       {"2.0.0", {}, site.add_archive("Own", "A", "2.0.0", large_archive("A.dll", '2'))},
       {"1.0.0"}});
  const auto idx = index();
  Profile p = profile();
  // Installed in the parent, before there is any limit, so both attempts start from a working
  // 1.0.0.
  ASSERT_TRUE(install_mods(h.state, p, {mod("Own-A", "1.0.0")}, idx));
  const auto before = profile_tree();
  for (const char* version : {"2.0.0", "3.0.0"}) {
    SCOPED_TRACE(version);
    // The limit holds for the child alone, so the test process can go on writing. The child's
    // lambda hands back a text, which is all the parent learns apart from the files on disk.
    const ChildEnd end = run_in_child(
        [&] {
          // A client of its own: the parent's kept-alive connections stay the parent's.
          AppState state;
          state.data_dir = h.data_dir();
          state.client = HttpClient::create(site.client_options()).value();
          state.events = std::make_shared<RecordingSink>();
          // The child works on a copy, and its changes to memory don't reach the parent, so p
          // still describes 1.0.0 for the second version.
          Profile copy = p;
          auto r = install_mods(state, copy, {mod("Own-A", version)}, idx);
          return r ? std::string("installed") : r.error().text();
        },
        100'000);
    // Both versions give the same error at different steps: 2.0.0 while its 200,000 stored bytes
    // are downloaded, 3.0.0 while it is unpacked.
    EXPECT_TRUE(end.said.starts_with("File error: File too large")) << end.said;
    EXPECT_EQ(profile_tree(), before);
  }
  // The archive that fit is kept; the one that did not left nothing.
  EXPECT_EQ(cached(), (std::set<std::string>{"Own-A-1.0.0.zip", "Own-A-3.0.0.zip"}));
}
