/*
 * Exercises the operations on a profile's mods at two levels. The first tests call the closure,
 * marking and update-choice functions directly on an index and a Profile; the later ones mostly
 * send commands with JSON arguments through the harness and then compare the saved record, the
 * files on disk and the progress events. Releases are declared with add(), then either built into
 * an index with index() or put on the test site with publish(), while save() stores the starting
 * profile and load() reads back the result. The last tests cover failure and concurrency: broken
 * downloads, saves that cannot be written, and a second program state on the same data folder.
 */
#include "install/mod_ops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>

#include "support/child.hpp"
#include "support/package_site.hpp"

using namespace tovik;
using namespace tovik::test;
namespace ts = tovik::thunderstore;

namespace {

struct ModOpsTest : ::testing::Test, PackageSite {
  // Refusals are compared as literal text, so the language is pinned to English for each test; a
  // test that wants Polish opens its own scope with false.
  LanguageScope english{true};

  // Builds the arguments by plain concatenation with no escaping, so full_name must not hold
  // quotes or backslashes, and extra must bring its own leading comma. For example, extra =
  // ,"enabled":false is spliced in just before the closing brace.
  std::string args(const std::string& full_name, const std::string& extra = "") const {
    return R"({"profileId":")" + id + R"(","fullName":")" + full_name + "\"" + extra + "}";
  }
  // Here names is raw JSON, not a mod name: null asks for every mod that has an update, while a
  // list such as ["Own-A"] limits the run to those names.
  std::string update_args(const std::string& names) const {
    return R"({"profileId":")" + id + R"(","names":)" + names + "}";
  }
  // The two flags are positional, local first and then server; the version is the default of
  // mod(), which shows up as 1.0.0 in the summaries below.
  static ModEntry flagged(std::string name, bool local, bool server = false) {
    ModEntry m = mod(std::move(name));
    m.localExtra = local;
    m.fromServer = server;
    return m;
  }
  // An unordered_set has no stable order, so it is copied into a set to compare with a literal and
  // print readably on failure.
  static std::set<std::string> sorted(const std::unordered_set<std::string>& s) { return {s.begin(), s.end()}; }
  // Keeps profile order and duplicates, so expectations written against it also depend on where
  // each entry sits in mods.
  static std::vector<std::string> marked(const Profile& p) {
    std::vector<std::string> out;
    for (const auto& m : p.mods)
      if (m.localExtra) out.push_back(m.fullName);
    return out;
  }
};

// Held as a std::string so that appending "-5.4.2202" gives a dependency string with its version.
const std::string kPack{kBepInExPack};

}  // namespace

TEST_F(ModOpsTest, ClosureFollowsOnlyInstalledDependencies) {
  add("denikson", "BepInExPack_Valheim", {{"5.4.2202"}});
  // The two releases need different things, L and the pack against only M, so the result shows
  // which release's dependencies were read.
  add("Own", "A", {{"2.0.0", {"Own-L-1.0.0", kPack + "-5.4.2202"}}, {"1.0.0", {"Own-M-1.0.0"}}});
  // "nohyphen" cannot be split into a package and a version; the walk has to pass over it without
  // failing.
  add("Own", "L", {{"1.0.0", {"Own-N-1.0.0", "nohyphen"}}});
  add("Own", "N", {{"1.0.0", {"Own-Q-1.0.0"}}});  // installed Q is reached only through an installed N
  add("Own", "Q", {{"1.0.0"}});
  add("Own", "M", {{"1.0.0"}});
  add("Own", "X", {{"1.0.0", {"Own-Y-1.0.0"}}});
  add("Own", "Y", {{"1.0.0", {"Own-X-1.0.0"}}});
  const auto idx = index();
  std::vector<ModEntry> mods{mod("Own-A", "2.0.0"),  mod("Own-L"), mod("Own-Q"), mod("Own-M"),
                             mod(kPack, "5.4.2202"), mod("Own-X"), mod("Own-Y")};

  // A brings in L and the pack. L's own dependency N is not installed, so the walk stops there and
  // Q stays out although the profile holds it. The start name is not part of the result unless
  // something leads back to it.
  EXPECT_EQ(sorted(installed_dependency_closure(idx, mods, {"Own-A"})), (std::set<std::string>{"Own-L", kPack}));
  // A version gone from the list is followed through the package's first version.
  mods[0].version = "0.5.0";
  // The first version here is 2.0.0, the one added first, so the answer is the same as before and
  // M does not appear.
  EXPECT_EQ(sorted(installed_dependency_closure(idx, mods, {"Own-A"})), (std::set<std::string>{"Own-L", kPack}));
  // The listed version's own dependencies when it is still there.
  mods[0].version = "1.0.0";
  EXPECT_EQ(sorted(installed_dependency_closure(idx, mods, {"Own-A"})), (std::set<std::string>{"Own-M"}));
  // A cycle brings the start name in.
  EXPECT_EQ(sorted(installed_dependency_closure(idx, mods, {"Own-X"})), (std::set<std::string>{"Own-X", "Own-Y"}));
  // Names the profile does not hold are not followed; a custom mod has no dependencies.
  EXPECT_TRUE(installed_dependency_closure(idx, mods, {"Own-N"}).empty());
  // This name is in the profile but not in the index, so there is nothing to follow from it.
  mods.push_back(mod("Custom-Mine"));
  EXPECT_TRUE(installed_dependency_closure(idx, mods, {"Custom-Mine"}).empty());
}

// Marking a mod as local also marks those of its installed dependencies that no mod remaining in
// the pack still needs. The cases change who else needs L or M and watch whether the mark spreads.
TEST_F(ModOpsTest, MarkingLeavesOutOnlyWhatTheRestOfThePackDoesNotNeed) {
  add("denikson", "BepInExPack_Valheim", {{"5.4.2202"}});
  add("Own", "A", {{"1.0.0", {"Own-L-1.0.0", kPack + "-5.4.2202"}}});
  add("Own", "B", {{"1.0.0", {"Own-L-1.0.0"}}});
  add("Own", "C", {{"1.0.0", {"Own-M-1.0.0"}}});
  add("Own", "L", {{"1.0.0"}});
  add("Own", "M", {{"1.0.0"}});
  add("Own", "X", {{"1.0.0", {"Own-Y-1.0.0"}}});
  add("Own", "Y", {{"1.0.0", {"Own-X-1.0.0"}}});
  const auto idx = index();
  Profile p;
  p.mods = {mod("Own-A"), mod("Own-B"), mod("Own-C"), mod("Own-L"), mod("Own-M"), mod(kPack)};

  // A's closure is L and the pack. B is unmarked and also needs L, so only A is marked.
  mark_local(p, &idx, "Own-A", true);
  EXPECT_EQ(marked(p), (std::vector<std::string>{"Own-A"})) << "L is still needed by B";

  // Without B, L goes with A; the pack never does.
  remove_mod_entries(p.mods, "Own-B");
  // A is already marked from the call above; marking it again works the spread out afresh, and now
  // nothing unmarked needs L.
  mark_local(p, &idx, "Own-A", true);
  EXPECT_EQ(marked(p), (std::vector<std::string>{"Own-A", "Own-L"}));
  // Clearing the mark on A clears it on L as well, not just on the named mod.
  mark_local(p, &idx, "Own-A", false);
  EXPECT_TRUE(marked(p).empty());

  // A dependency shared only with an already marked mod is marked too.
  p.mods.push_back(flagged("Own-B", true));
  // B needs L too, but B is itself marked and so does not hold L in the pack. B comes last in the
  // result because it was pushed to the end of mods.
  mark_local(p, &idx, "Own-A", true);
  EXPECT_EQ(marked(p), (std::vector<std::string>{"Own-A", "Own-L", "Own-B"}));

  // A cycle: both ends are marked.
  Profile q;
  // Y needs X and X needs Y. Y is only there as part of X's own closure, so its need does not keep
  // either of them in the pack.
  q.mods = {mod("Own-X"), mod("Own-Y")};
  mark_local(q, &idx, "Own-X", true);
  EXPECT_EQ(marked(q), (std::vector<std::string>{"Own-X", "Own-Y"}));

  // A server-layer mod stays in the pack and keeps what it needs there.
  add("Own", "Srv", {{"1.0.0", {"Own-M-1.0.0"}}});
  // The first index was built before Srv was added, so a new one is needed to know that Srv
  // depends on M.
  const auto idx2 = index();
  Profile s;
  s.mods = {mod("Own-C"), mod("Own-M"), flagged("Own-Srv", false, true)};
  mark_local(s, &idx2, "Own-C", true);
  EXPECT_EQ(marked(s), (std::vector<std::string>{"Own-C"}));
  // Drops Srv, the last entry; with it goes the only other need for M, so M now follows C.
  s.mods.pop_back();
  mark_local(s, &idx2, "Own-C", true);
  EXPECT_EQ(marked(s), (std::vector<std::string>{"Own-C", "Own-M"}));

  // Without an index only the named mod changes.
  Profile r;
  // Own-A is listed twice on purpose: marking changes every entry of the name, unlike switching,
  // which changes only the first.
  r.mods = {mod("Own-A"), mod("Own-L"), mod("Own-A")};
  mark_local(r, nullptr, "Own-A", true);
  EXPECT_EQ(marked(r), (std::vector<std::string>{"Own-A", "Own-A"}));
}

TEST_F(ModOpsTest, UpdatesNeverGoBack) {
  // As text "1.9.0" sorts after "1.10.0", so these two releases show that the parts are compared
  // as numbers.
  add("Own", "A", {{"1.10.0"}, {"1.9.0"}});
  add("Own", "Odd", {{"2.0"}});
  const auto idx = index();
  // An empty latest means no update is offered. Besides equal or newer installed versions, that
  // covers an installed version not made of three numbers ("1.0", "abc"), a listed one that is not
  // ("2.0"), and a package the index does not hold.
  struct Row {
    std::string name, installed;
    std::optional<std::string> latest;
  } rows[] = {
      {"Own-A", "1.9.0", "1.10.0"},      {"Own-A", "2.0.0", std::nullopt},   {"Own-A", "1.10.0", std::nullopt},
      {"Own-A", "1.10.1", std::nullopt}, {"Own-A", "0.99.99", "1.10.0"},     {"Own-A", "1.0", std::nullopt},
      {"Own-A", "abc", std::nullopt},    {"Own-Odd", "1.0.0", std::nullopt}, {"Own-Gone", "1.0.0", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " " + row.installed);
    auto got = update_candidate(idx, {row.name, row.installed});
    if (!row.latest) {
      EXPECT_FALSE(got);
    } else {
      // An assertion that ends the test, because the next line dereferences the optional.
      ASSERT_TRUE(got);
      EXPECT_EQ(got->second, *row.latest);
    }
  }
}

TEST_F(ModOpsTest, RefusalsOfTheFollowerAndTheServerLayer) {
  publish();
  const std::string owners_en = "The profile owner manages this mod. You can only change your own extras.";
  const std::string owners_pl = "Ten mod ustala właściciel profilu. Możesz zmieniać tylko swoje dodatki.";
  const std::string kept_en = "This mod can't be left out of the pack";
  const std::string kept_pl = "Tego moda nie można wyłączyć z paczki";
  // Each row is one command sent under one role. Unknown names differ by command: uninstalling or
  // switching Own-Nope succeeds, while changing its mark is an error.
  struct Row {
    Role role;
    std::string command, name, extra, english, polish;  // "" = success
  } rows[] = {
      {Role::Follower, "uninstall_mod", "Own-O", "", owners_en, owners_pl},
      {Role::Follower, "toggle_mod", "Own-O", R"(,"enabled":false)", owners_en, owners_pl},
      {Role::Follower, "uninstall_mod", "Own-S", "", owners_en, owners_pl},
      {Role::Follower, "set_mod_local", "Own-E", R"(,"local":true)",
       "In a profile from a friend, everything you add yourself is already only yours.",
       "W profilu od znajomego wszystko, co dodasz sam, i tak jest tylko u ciebie."},
      {Role::Follower, "toggle_mod", "Own-E", R"(,"enabled":false)", "", ""},
      {Role::Follower, "uninstall_mod", "Own-E", "", "", ""},
      {Role::Owner, "uninstall_mod", "Own-S", "",
       "This mod comes from the game server folder - remove it there or turn it off for players in the Sync tab",
       "Ten mod pochodzi z folderu serwera gry - usuń go tam albo wyłącz dla graczy w zakładce Synchronizacja"},
      {Role::Owner, "toggle_mod", "Own-S", R"(,"enabled":false)", "", ""},
      {Role::Owner, "set_mod_local", "Own-S", R"(,"local":true)", kept_en, kept_pl},
      {Role::Unlinked, "set_mod_local", kPack, R"(,"local":true)", kept_en, kept_pl},
      {Role::Unlinked, "set_mod_local", "Own-Nope", R"(,"local":false)", "No such mod", "Nie ma takiego moda"},
      {Role::Unlinked, "uninstall_mod", "Own-Nope", "", "", ""},
      {Role::Unlinked, "toggle_mod", "Own-Nope", R"(,"enabled":false)", "", ""},
  };
  for (const bool english : {true, false}) {
    LanguageScope language{english};
    for (const Row& row : rows) {
      SCOPED_TRACE(row.command + " " + row.name + (english ? " en" : " pl"));
      // The profile is saved anew for each row, since a row that succeeds changes it. E is the
      // user's own extra, O comes from the owner and S from the server layer.
      const Profile before = save(
          {mod(kPack), flagged("Own-E", true), flagged("Own-O", false), flagged("Own-S", false, true)}, row.role);
      Reply reply = h.call(row.command, args(row.name, row.extra));
      const std::string& answer = english ? row.english : row.polish;
      if (answer.empty()) {
        EXPECT_TRUE(reply.ok) << reply.json;
      } else {
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(*json::parse(reply.json), answer);
        // A refused command must leave the stored record as it was, not only answer with an error.
        EXPECT_EQ(summary(load()), summary(before));
      }
    }
  }
  LanguageScope polish{false};
  // An id that contains path parts is answered with the invalid-id error, here in Polish.
  EXPECT_EQ(h.error("uninstall_mod", R"({"profileId":"../x","fullName":"A-B"})"), "Nieprawidłowe ID profilu");
}

TEST_F(ModOpsTest, InstallSwitchMarkUpdateAndRemove) {
  add("denikson", "BepInExPack_Valheim", {{"5.4.2202"}});
  add("Own", "A", {{"1.0.0", {"Own-L-1.0.0", kPack + "-5.4.2202"}}});
  add("Own", "L", {{"1.0.0"}});
  publish();
  save();
  h.ok("install_package", args("Own-A", R"(,"version":null)"));
  // A settings file outside the mod's plugin folder; the last checks expect it to outlive
  // switching, updating and uninstalling.
  h.box.write("data/profiles/" + id + "/BepInEx/config/a.cfg", "kept");

  json::Value off = h.ok("toggle_mod", args("Own-A", R"(,"enabled":false)"));
  // Entry 0 is the pack and entry 1 is A, the order the install stored them in.
  EXPECT_EQ(off["mods"][1]["fullName"], "Own-A");
  EXPECT_EQ(off["mods"][1]["enabled"], false);
  // Switching off renames the mod's file with an added .old and keeps its content; switching on
  // takes the ending away again.
  EXPECT_EQ(h.box.read("data/profiles/" + id + "/BepInEx/plugins/Own-A/A.dll.old"), "A 1.0.0");
  EXPECT_FALSE(fs::exists(dir() / "BepInEx/plugins/Own-A/A.dll"));
  h.ok("toggle_mod", args("Own-A", R"(,"enabled":true)"));
  EXPECT_TRUE(fs::exists(dir() / "BepInEx/plugins/Own-A/A.dll"));

  json::Value mine = h.ok("set_mod_local", args("Own-A", R"(,"local":true)"));
  // L is marked along with A because only A needs it; the pack is never marked.
  EXPECT_EQ(summary(load()), (std::vector<std::string>{"denikson-BepInExPack_Valheim@5.4.2202", "Own-A@1.0.0+local",
                                                       "Own-L@1.0.0+local"}));
  EXPECT_EQ(mine["mods"][1]["localExtra"], true);

  // New releases: A 1.1.0 and L 2.0.0. Updating A by name keeps it switched off and drops the
  // owner's only-mine mark; L waits for "update all".
  list = json::Value::array();
  add("denikson", "BepInExPack_Valheim", {{"5.4.2202"}});
  add("Own", "A", {{"1.1.0", {"Own-L-2.0.0"}}, {"1.0.0"}});
  add("Own", "L", {{"2.0.0"}, {"1.0.0"}});
  publish();
  // The list was already loaded for the install above, so a forced load is needed for the new
  // releases to be seen.
  h.ok("load_index", R"({"force":true})");
  h.ok("toggle_mod", args("Own-A", R"(,"enabled":false)"));
  h.sink->clear();
  h.ok("update_mods", update_args(R"(["Own-A"])"));
  // A 1.1.0 names Own-L-2.0.0, yet the installed L stays at 1.0.0 and keeps its mark: an update by
  // name does not raise dependencies that are already there.
  EXPECT_EQ(summary(load()), (std::vector<std::string>{"denikson-BepInExPack_Valheim@5.4.2202", "Own-A@1.1.0-off",
                                                       "Own-L@1.0.0+local"}));
  EXPECT_EQ(h.box.read("data/profiles/" + id + "/BepInEx/plugins/Own-A/A.dll.old"), "A 1.1.0");
  EXPECT_EQ(h.sink->events().back().name, "progress-done");

  // Only L still has a newer release. It goes from 1.0.0 to 2.0.0 and loses its mark, while A
  // stays switched off.
  h.ok("update_mods", update_args("null"));
  EXPECT_EQ(summary(load()),
            (std::vector<std::string>{"denikson-BepInExPack_Valheim@5.4.2202", "Own-A@1.1.0-off", "Own-L@2.0.0"}));
  // Nothing newer: nothing installed, still saved and ended.
  h.sink->clear();
  h.ok("update_mods", update_args("[]"));
  h.ok("update_mods", update_args("null"));
  // An empty list and null with nothing newer behave alike: each ends with one "progress-done" and
  // reports no "progress" before it.
  EXPECT_EQ(h.sink->names(), (std::vector<std::string>{"progress-done", "progress-done"}));

  json::Value removed = h.ok("uninstall_mod", args("Own-A"));
  // The pack and L remain; uninstalling A does not take L with it, although nothing else needs L.
  EXPECT_EQ(removed["mods"].size(), 2u);
  EXPECT_FALSE(fs::exists(dir() / "BepInEx/plugins/Own-A"));
  EXPECT_EQ(h.box.read("data/profiles/" + id + "/BepInEx/config/a.cfg"), "kept");
  // The downloaded archive of 1.0.0 stays in the cache even after the update and the uninstall.
  EXPECT_TRUE(fs::exists(h.data_dir() / "cache/packages/Own-A-1.0.0.zip"));
}

// All four mods are at 1.0.0 with 2.0.0 listed, so whatever stays behind was held back by its kind
// and not for want of a release. Only E moves, and for a follower it keeps its local mark.
TEST_F(ModOpsTest, FollowersUpdateOnlyTheirOwnExtras) {
  add("Own", "O", {{"2.0.0"}});
  add("Own", "E", {{"2.0.0"}});
  add("Own", "S", {{"2.0.0"}});
  add("Custom", "C", {{"2.0.0"}});
  publish();
  // The entry carries a custom file, which keeps it out of updates even though the list has a
  // package of the same name.
  ModEntry custom = flagged("Custom-C", true);
  custom.custom = CustomFile{"C.dll", std::string(64, 'c'), 1};
  // S has both flags set; the server flag decides, so being marked local does not make it the
  // follower's own extra.
  save({custom, flagged("Own-E", true), flagged("Own-O", false), flagged("Own-S", true, true)}, Role::Follower);
  h.ok("update_mods", update_args("null"));
  EXPECT_EQ(summary(load()), (std::vector<std::string>{"Custom-C@1.0.0+local", "Own-E@2.0.0+local", "Own-O@1.0.0",
                                                       "Own-S@1.0.0+local+server"}));
}

TEST_F(ModOpsTest, AFailedUpdateKeepsTheFinishedOnes) {
  add("Own", "A", {{"1.0.0"}});
  add("Own", "B", {{"1.0.0", {}, "https://gcdn.thunderstore.io/broken.zip"}});
  add("Own", "C", {{"1.0.0"}});
  publish();
  // The mods are updated in this order. A is finished and recorded, B's download answers 404 and
  // ends the run, and C stays at 0.1.0.
  save({mod("Own-A", "0.1.0"), mod("Own-B", "0.1.0"), mod("Own-C", "0.1.0")});
  EXPECT_EQ(h.error("update_mods", update_args("null")),
            "Network error: HTTP status 404 for url (https://gcdn.thunderstore.io/broken.zip)");
  EXPECT_EQ(summary(load()), (std::vector<std::string>{"Own-A@1.0.0", "Own-B@0.1.0", "Own-C@0.1.0"}));
  EXPECT_EQ(h.sink->events().back().name, "progress-done");
}

TEST_F(ModOpsTest, AFailedSaveIsTheAnswerAndStillEndsTheProgress) {
  add("denikson", "BepInExPack_Valheim", {{"5.4.2202", {}, "https://gcdn.thunderstore.io/broken-pack.zip"}});
  add("Own", "A", {{"2.0.0", {}, "https://gcdn.thunderstore.io/broken.zip"}, {"1.0.0"}});
  add("Own", "B", {{"1.0.0", {}, "https://gcdn.thunderstore.io/broken.zip"}});
  publish();
  // The text for EISDIR on Linux, which follows from the directory placed at profile.json.tmp
  // below.
  const std::string save_error = "File error: Is a directory (os error 21)";
  const fs::path custom = h.box.write("mods/Mine.dll", "mine");
  h.ok("load_index", R"({"force":false})");  // its own "progress-done" comes before the cases
  // Counts both archives together, as a case only requires that one download was tried, not which
  // of the two it was.
  const auto downloads = [&] { return site.requests("/broken.zip") + site.requests("/broken-pack.zip"); };
  struct Case {
    const char* command;
    std::string args;
    bool install_fails;  // the install fails too: its error is dropped for the save's
  } cases[] = {
      {"install_package", R"({"profileId":")" + id + R"(","fullName":"Own-B","version":null})", true},
      {"update_mods", update_args("null"), true},
      {"add_custom_mod", json::compact(json::Value{{"profileId", id}, {"path", custom.string()}, {"name", ""}}), true},
      {"uninstall_mod", args("Own-A"), false},
      {"toggle_mod", args("Own-A", R"(,"enabled":false)"), false},
      {"set_mod_local", args("Own-A", R"(,"local":true)"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    save({mod("Own-A", "1.0.0")});
    // Saving writes profile.json.tmp first, so a directory of that name makes the save fail while
    // profile.json itself stays readable.
    fs::create_directories(dir() / "profile.json.tmp");
    h.sink->clear();
    // The site's request counts run on across cases, so each case compares against its own
    // starting count.
    const int before = downloads();
    // Where the install fails as well, its 404 must not be the answer; the save's error takes its
    // place.
    EXPECT_EQ(h.error(c.command, c.args), save_error);
    EXPECT_EQ(downloads() - before, c.install_fails ? 1 : 0) << "the install ran and failed";
    // The install ends its progress whatever the save did; the quick commands report none.
    EXPECT_EQ(count("progress-done"), c.install_fails ? 1 : 0);
    EXPECT_EQ(summary(load()), (std::vector<std::string>{"Own-A@1.0.0"}));
    // Frees the path again so that the next case starts without the obstacle.
    fs::remove_all(dir() / "profile.json.tmp");
  }
}

TEST_F(ModOpsTest, WithoutTheListMarkingTakesTheModAloneAndUpdatingFails) {
  site.set_list_mode(ThunderstoreFixture::List::ServerError);
  save({mod("Own-A"), mod("Own-L")});
  h.ok("set_mod_local", args("Own-A", R"(,"local":true)"));
  EXPECT_EQ(marked(load()), (std::vector<std::string>{"Own-A"}));
  // Only the start is compared, since the rest of the message depends on how the request failed.
  EXPECT_TRUE(h.error("update_mods", update_args("null")).starts_with("Network error: "));
  // Each failed load of the list ends the progress it reported.
  EXPECT_EQ(h.sink->names(), (std::vector<std::string>{"progress", "progress-done", "progress", "progress-done"}));
}

TEST_F(ModOpsTest, NamesThatAreNotFullNamesTouchNoFile) {
  save({mod("Own-A")});
  // BepInEx/plugins/../../victim is the profile's own "victim" folder.
  h.box.write("data/profiles/" + id + "/victim/x.dll", "x");
  h.box.write("data/profiles/" + id + "/BepInEx/plugins/victim/y.dll", "y");
  // "../../victim" and "Own-A/../../../victim" both lead from the plugins folder to the profile's
  // victim folder, the second despite its hyphen. ".." would be BepInEx itself, an empty name the
  // plugins folder, and "victim" is a real folder there that belongs to no listed mod.
  for (const std::string name : {"../../victim", "..", "victim", "Own-A/../../../victim", ""}) {
    SCOPED_TRACE(name);
    // Both commands are expected to succeed, so the file checks after the loop are what show that
    // nothing was moved or deleted.
    h.ok("toggle_mod", args(name, R"(,"enabled":false)"));
    h.ok("uninstall_mod", args(name));
  }
  EXPECT_EQ(h.box.read("data/profiles/" + id + "/victim/x.dll"), "x");
  EXPECT_EQ(h.box.read("data/profiles/" + id + "/BepInEx/plugins/victim/y.dll"), "y");
  EXPECT_EQ(summary(load()), (std::vector<std::string>{"Own-A@1.0.0"}));
}

TEST_F(ModOpsTest, SwitchingChangesOnlyTheFirstEntryOfAName) {
  save({mod("Own-A"), mod("Own-A")});
  h.box.write("data/profiles/" + id + "/BepInEx/plugins/Own-A/A.dll", "a");
  h.ok("toggle_mod", args("Own-A", R"(,"enabled":false)"));
  // The two entries share one plugin folder, so the file is switched off although the second entry
  // still counts as on.
  EXPECT_EQ(summary(load()), (std::vector<std::string>{"Own-A@1.0.0-off", "Own-A@1.0.0"}));
  EXPECT_TRUE(fs::exists(dir() / "BepInEx/plugins/Own-A/A.dll.old"));
  // Uninstalling removes every entry of the name, so no second copy is left behind in the record.
  h.ok("uninstall_mod", args("Own-A"));
  EXPECT_TRUE(load().mods.empty());
}

// Two copies of the program on one data folder (the window and `tovik --serve`): one installs
// a package with a slow download while the other switches a mod off. The switch waits for the
// install, so neither undoes the other and profile.json agrees with the files.
TEST_F(ModOpsTest, AnotherCopysSwitchWaitsForAnInstallAndBothStay) {
  add("denikson", "BepInExPack_Valheim", {{"5.4.2202"}});
  add("Own", "A", {{"1.0.0"}});
  add("Own", "Slow", {{"1.0.0"}});
  publish();
  save();
  h.ok("install_package", args("Own-A"));
  const std::string slow = "/live/repository/packages/Own-Slow-1.0.0.zip";
  // Keeps the download open until release_held(), which holds the install in the middle of its
  // work.
  site.hold(slow);

  // A separate state with its own client, so the two copies meet only through the data folder.
  AppState other;
  other.data_dir = h.data_dir();
  other.client = HttpClient::create(site.client_options()).value();
  auto installed = std::async(std::launch::async, [&] { return h.call("install_package", args("Own-Slow")); });
  // The switch may start only once the install is known to be under way; otherwise it could finish
  // first and the test would prove nothing.
  ASSERT_TRUE(wait_for([&] { return site.requests(slow) == 1; }));
  auto switched = std::async(std::launch::async, [&] { return toggle_mod(other, id, "Own-A", false); });
  // Still waiting after 300 ms is the expected outcome here; the switch can finish only after the
  // download is released.
  EXPECT_EQ(switched.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the other copy changes the profile only after the install has saved it";
  site.release_held();
  Reply install = installed.get();
  ASSERT_TRUE(install.ok) << install.json;
  auto toggled = switched.get();
  ASSERT_TRUE(toggled) << toggled.error().text();

  // Both changes must be present. Had the switch read the profile before the install saved it, its
  // own save would have dropped Own-Slow.
  EXPECT_EQ(summary(load()),
            (std::vector<std::string>{"denikson-BepInExPack_Valheim@5.4.2202", "Own-A@1.0.0-off", "Own-Slow@1.0.0"}));
  EXPECT_TRUE(fs::exists(dir() / "BepInEx/plugins/Own-A/A.dll.old"));
  EXPECT_FALSE(fs::exists(dir() / "BepInEx/plugins/Own-A/A.dll"));
  EXPECT_TRUE(fs::exists(dir() / "BepInEx/plugins/Own-Slow/Slow.dll"));
}

// A save that fails (a full disk) after a change moved the mod's files puts them back: the
// files stay as the unchanged profile.json lists them.
TEST_F(ModOpsTest, AFailedSaveLeavesTheFilesAsTheRecordSays) {
  add("denikson", "BepInExPack_Valheim", {{"5.4.2202"}});
  add("Own", "A", {{"2.0.0"}, {"1.0.0"}});
  publish();
  // A record larger than the disk has room for.
  std::vector<ModEntry> many;
  // Forty entries push profile.json past the 2000 given to run_in_child, so saving the record
  // fails there.
  for (int i = 0; i < 40; ++i) many.push_back(mod("Else-Mod" + std::to_string(i)));
  save(many);
  // Installed in the test process, without the limit, and at 1.0.0 although 2.0.0 is listed, so
  // that update_mods has a real change to make and undo.
  h.ok("install_package", R"({"profileId":")" + id + R"(","fullName":"Own-A","version":"1.0.0"})");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"uninstall_mod", args("Own-A")},
      {"toggle_mod", args("Own-A", R"(,"enabled":false)")},
      {"update_mods", update_args(R"(["Own-A"])")},
  };
  for (const auto& [command, arguments] : cases) {
    SCOPED_TRACE(command);
    // Taken before each command, so that every case is compared with the state it started from.
    const auto files = tree_below(dir());
    // The limit applies to a child process, which leaves the test's own writes unaffected; the
    // child opens its own copy of the program on the same data folder.
    const ChildEnd end = run_in_child(
        [&] {
          ProgramCopy copy(h.data_dir(), site.client_options());
          return copy.call(command, arguments);
        },
        2000);
    EXPECT_TRUE(end.said.starts_with("File error: File too large")) << end.said;
    // The whole profile folder is compared, so a mod file left under another name or a leftover
    // temporary file would show as well.
    EXPECT_EQ(tree_below(dir()), files);
  }
}
