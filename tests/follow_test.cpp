// Following a shared profile through the dispatcher: joining, applying the owner's revisions,
// the game-server setting and unlinking, against the sync-server and Thunderstore stand-ins.
#include <gtest/gtest.h>

#include <future>

#include "core/util.hpp"
#include "install/mod_files.hpp"
#include "support/package_site.hpp"
#include "support/sync_fixture.hpp"
#include "sync/apply.hpp"
#include "sync/join.hpp"

using namespace tovik;
using namespace tovik::test;

namespace {

using Strings = std::vector<std::string>;

// The rows fix the accepted length at 4 to 16 characters, counted after spaces and hyphens are
// dropped: "ab - c" shrinks to three characters and is refused, sixteen characters pass and
// seventeen do not.
TEST(ProfileCode, Normalisation) {
  // The refusal texts compared in the loop are the English ones, so the language has to be set
  // before the first call.
  LanguageScope english(true);
  struct Case {
    const char* typed;
    const char* code;  // nullptr: refused
  } cases[] = {
      {" ab12-cd34 ", "AB12CD34"},
      {"AB12 CD34", "AB12CD34"},
      {"ab-cd 12", "ABCD12"},
      {"\u3000\tabcd\u00A0\n", "ABCD"},  // Unicode white space at both ends
      {"stra\u00DFe", "STRASSE"},        // full upper-case mapping
      {"a-b-c-d", "ABCD"},
      {"abc", nullptr},
      {"ab - c", nullptr},
      {"abcdefgh12345678", "ABCDEFGH12345678"},
      {"abcdefgh123456789", nullptr},
      {"ab\tcd", nullptr},  // a tab inside is not removed
      {"ab_cd", nullptr},
      {"ab.cd", nullptr},
      {"\u00E9cole1", nullptr},  // non-ASCII letters stay non-ASCII
      {"\u0391\u0392\u0393\u0394", nullptr},
      {"", nullptr},
      {"   ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto code = normalize_profile_code(c.typed);
    if (!c.code) {
      // This must be an ASSERT: the next line reads the error, which a result holding a code does
      // not have.
      ASSERT_FALSE(code);
      EXPECT_EQ(code.error().text(), "Invalid profile code");
    } else {
      ASSERT_TRUE(code) << code.error().text();
      EXPECT_EQ(*code, c.code);
    }
  }
  // The refusal is put together when the call is made, so the same function answers in Polish once
  // the language is switched. A single letter is enough to be refused.
  LanguageScope polish(false);
  EXPECT_EQ(normalize_profile_code("x").error().text(), "Nieprawidłowy kod profilu");
}

// Thunderstore with a few packages, a sync server with one shared profile "FOLLOW01", and a
// harness that reaches both.
struct FollowTest : ::testing::Test {
  // Members are built in the order they are declared, so the language is set before the servers
  // and the harness exist. Tests that need Polish open a second scope inside their body.
  LanguageScope english{true};
  SyncFixture fx;  // outlives the client, so its connections close before the server stops
  PackageSite ps;
  // A reference into the package site, not a second harness, so it has to be declared after `ps`.
  Harness& h = ps.h;
  // The stored, normalised form. `join_args` types it in lower case by default, so an ordinary
  // join goes through the normalisation too.
  const std::string code = "FOLLOW01";
  const std::string tool = "tool bytes";  // a custom mod file

  // Runs before each test. The packages must be added before `ps.publish()`, and a test that adds
  // another one has to publish the package list again. The shared profile starts without a
  // published revision: a test's first `publish` makes revision 1.
  void SetUp() override {
    // The package site's client options are passed through the sync fixture's, so a single client
    // reaches both servers. It has to replace the harness's client before a command runs.
    h.state.client = HttpClient::create(fx.client_options(ps.site.client_options())).value();
    ps.add("denikson", "BepInExPack_Valheim", {Ver("5.4.0")});
    ps.add("O", "One", {Ver("1.0.0")});
    ps.add("O", "Two", {Ver("1.0.0")});
    // Start of a chain for the removal test: Me-Extra needs O-Dep, and O-Dep needs O-Deep.
    // Me-Extra therefore depends on O-Deep only indirectly.
    ps.add("O", "Dep", {Ver("1.0.0", {"O-Deep-1.0.0"})});
    ps.add("O", "Dep2", {Ver("1.0.0")});
    ps.add("O", "Deep", {Ver("1.0.0")});
    ps.add("O", "Gone", {Ver("1.0.0")});
    // This version is listed with a download address of its own, and fetching it fails with a
    // network error. Tests place it last in a mod list to make a run break after earlier installs
    // have succeeded.
    ps.add("O", "Broken", {Ver("1.0.0", {}, "https://thunderstore.io/package/download/O/Broken/1.0.0/")});
    ps.add("Me", "Extra", {Ver("1.0.0", {"O-Dep-1.0.0"})});
    // Only 2.0.0 has a dependency. A profile that holds some unlisted version of Me-Old can lead
    // to O-Dep2 only through this newest entry.
    ps.add("Me", "Old", {Ver("2.0.0", {"O-Dep2-1.0.0"}), Ver("1.0.0")});
    ps.add("S", "Mod", {Ver("1.0.0")});
    ps.publish();
    fx.create("Shared", code);
    fx.add_file(code, tool);
  }

  // The version is fixed at 1.0.0, even for the BepInEx pack, which is listed only as 5.4.0. The
  // join test expects the pack to end up in the profile as 5.4.0 all the same.
  static json::Value wire(const std::string& name, bool enabled = true) {
    return json::Value{{"full_name", name}, {"version", "1.0.0"}, {"enabled", enabled}};
  }
  // The hash and size are computed from the given bytes, so the entry is truthful as long as the
  // same bytes are handed to `fx.add_file`. There is no `enabled` key, and the tests find such a
  // mod installed under its plain .dll name, that is, enabled.
  static json::Value wire_custom(const std::string& name, const std::string& file, const std::string& bytes) {
    return json::Value{{"full_name", name},
                       {"version", "1.0.0"},
                       {"custom", {{"file_name", file}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}}}};
  }
  // Packs name and content pairs into a zip. An empty list still gives an archive, just one
  // without files, so the revision does have settings with a hash.
  static std::string config(const std::vector<std::pair<std::string, std::string>>& files) {
    ZipWriter zip;
    for (const auto& [name, data] : files) zip.add(name, data);
    return zip.bytes();
  }
  // The owner publishes a revision.
  void publish(std::vector<json::Value> mods, const std::string& archive, bool push = false,
               json::Value game_server = nullptr) {
    // Each call makes the next revision, and `push` asks followers to replace their own settings
    // files. Without a `game_server` argument the revision carries null, which means the owner has
    // none.
    fx.publish(code,
               {{"name", "Shared"}, {"mods", json::Value(mods)}, {"game_server", game_server}, {"push_config", push}},
               archive);
  }

  std::string join_args(const std::string& typed = "follow01") const {
    return json::compact(json::Value{{"server", fx.server()}, {"code", typed}});
  }
  // `approveCustom` is sent even when it is false, because the command refuses a call that lacks
  // it.
  std::string apply_args(const std::string& id, bool approve = false) const {
    return json::compact(json::Value{{"profileId", id}, {"approveCustom", approve}});
  }
  // Joins and answers the new profile's id.
  std::string join() {
    json::Value p = h.ok("sync_join", join_args());
    return p.value("id", std::string());
  }

  // Reads the profile from disk each time, so the checks see what was saved rather than what a
  // command held in memory. The result is dereferenced unchecked: the id must belong to a profile
  // that loads.
  Profile profile(const std::string& id) const { return *load_profile(h.data_dir(), id); }
  fs::path dir(const std::string& id) const { return h.data_dir() / "profiles" / id; }
  fs::path plugin(const std::string& id, const std::string& name) const {
    return dir(id) / "BepInEx" / "plugins" / name;
  }
  // The marker for a missing file keeps "not written" apart from "written but empty".
  std::string read_config(const std::string& id, const std::string& rel) const {
    auto text = read_file(dir(id) / "BepInEx" / "config" / rel);
    return text ? *text : "<missing>";
  }
  // Cached custom files are named by the hash of their content, not by mod or profile, which is
  // why two followers of the same file share one copy.
  fs::path cached_tool() const { return h.data_dir() / "cache" / "custom" / (sha256_hex(tool) + ".dll"); }
  // Collects the labels in the order they were emitted since the sink was last cleared. Other
  // events are skipped by name; the payload of "progress-done" is null and has no label.
  Strings labels() const {
    Strings out;
    for (const auto& e : h.sink->events())
      if (e.name == "progress") out.push_back(json::parse(e.payload).value()["label"].get<std::string>());
    return out;
  }
  // Counts requests below this profile's address since the fixture started or since
  // `clear_requests`. An empty suffix stands for the shared profile itself.
  int requests(const std::string& method, const std::string& suffix) const {
    return fx.count(method, "/api/profiles/" + code + suffix);
  }
};

}  // namespace

// ---- Joining ---------------------------------------------------------------------------

TEST_F(FollowTest, JoinMakesAFollowerWithTheOwnersModsAndSettings) {
  const std::string archive = config({{"mod.cfg", "owner"}, {"sub/x.cfg", "x"}});
  publish({wire("denikson-BepInExPack_Valheim"), wire("O-One"), wire("O-Two", false),
           wire_custom("Custom-Tool", "tool.dll", tool)},
          archive, false, {{"address", "play.example:2456"}, {"password", "pw"}});

  // Both values are typed untidily on purpose: spaces and a trailing slash around the address,
  // spaces and a hyphen in a lower-case code. The checks below expect the tidy forms to be stored.
  Reply reply =
      h.call("sync_join", json::compact(json::Value{{"server", " " + fx.server() + "/ "}, {"code", " fol-low01 "}}));
  ASSERT_TRUE(reply.ok) << reply.json;
  const std::string id = json::parse(reply.json).value()["id"].get<std::string>();
  const Profile p = profile(id);
  EXPECT_EQ(reply.json, to_profile_reply(p)) << "the answer is the profile as saved";
  EXPECT_EQ(p.name, "Shared");
  ASSERT_TRUE(p.sync);
  EXPECT_EQ(p.sync->server, fx.server());
  EXPECT_EQ(p.sync->code, code);
  EXPECT_EQ(p.sync->role, SyncRole::Follower);
  EXPECT_FALSE(p.sync->token);
  EXPECT_EQ(p.sync->revision, 1u);
  // The hash covers the whole zip archive, not the files unpacked from it.
  EXPECT_EQ(p.sync->configSha256, sha256_hex(archive));
  EXPECT_TRUE(p.sync->lastSynced);
  // The custom mod is missing from this list, and a mod the owner has switched off is still
  // installed. Its file gets the suffix .old, as the check on Two.dll.old shows.
  EXPECT_EQ(ps.summary(p), (Strings{"denikson-BepInExPack_Valheim@5.4.0", "O-One@1.0.0", "O-Two@1.0.0-off"}));
  EXPECT_TRUE(fs::exists(dir(id) / "winhttp.dll"));
  EXPECT_TRUE(fs::exists(plugin(id, "O-One") / "One.dll"));
  EXPECT_TRUE(fs::exists(plugin(id, "O-Two") / "Two.dll.old"));
  EXPECT_EQ(read_config(id, "mod.cfg"), "owner");
  EXPECT_EQ(read_config(id, "sub/x.cfg"), "x");
  ASSERT_TRUE(p.gameServer);
  EXPECT_EQ(p.gameServer->address, "play.example:2456");
  EXPECT_EQ(p.gameServer->password, "pw");
  // The custom mod waits for approval: nothing of it is fetched.
  EXPECT_EQ(requests("GET", "/files/" + sha256_hex(tool)), 0);
  EXPECT_FALSE(fs::exists(cached_tool()));
  EXPECT_EQ(h.sink->names().back(), "progress-done");
  const Strings l = labels();
  EXPECT_NE(std::find(l.begin(), l.end(), "Downloading mod settings…"), l.end());
  EXPECT_EQ(requests("GET", ""), 2) << "the join reads the shared profile, then the apply again";

  // A second join is a second, independent profile.
  const std::string again = join();
  EXPECT_NE(again, id);
  EXPECT_EQ(h.ok("list_profiles").size(), 2u);
}

// The refusals are ordered by how far the join gets: first the address, then the code, then the
// server's answer, then the name the owner chose. Each one has to come before the new profile is
// saved.
TEST_F(FollowTest, JoinRefusals) {
  publish({wire("O-One")}, config({}));
  // The code "a" is too short as well, so the answer shows which of the two checks runs first.
  EXPECT_EQ(h.error("sync_join", R"({"server":"ftp://x","code":"a"})"),
            "The server address must start with http:// or https://")
      << "the address is checked first";
  EXPECT_EQ(h.error("sync_join", json::compact(json::Value{{"server", fx.server()}, {"code", "ab_cd"}})),
            "Invalid profile code");
  // Neither refusal so far needed the server. The count has to be taken here, since the unknown
  // code below does send a request.
  EXPECT_TRUE(fx.requests().empty());
  EXPECT_EQ(h.error("sync_join", join_args("NOPE1234")), "The server doesn't know this profile code");
  EXPECT_EQ(h.error("sync_join", R"({"server":"https://x"})"),
            "invalid args `code` for command `sync_join`: command sync_join missing required key code");
  {
    LanguageScope polish(false);
    EXPECT_EQ(h.error("sync_join", json::compact(json::Value{{"server", fx.server()}, {"code", ""}})),
              "Nieprawidłowy kod profilu");
  }
  // The profile's name comes from the owner, so the joining side checks it again. A name of
  // nothing but white space is treated as empty.
  fx.edit(code, [](SharedProfile& s) { s.name = " \t "; });
  EXPECT_EQ(h.error("sync_join", join_args()), "Enter a profile name");
  EXPECT_TRUE(h.ok("list_profiles").empty()) << "no refusal leaves a profile behind";
  EXPECT_TRUE(h.sink->events().empty());

  fx.edit(code, [](SharedProfile& s) { s.name = std::string(59, 'n') + "\u0142\u0142xyz"; });
  EXPECT_EQ(h.ok("sync_join", join_args())["name"], std::string(59, 'n') + "\u0142");
}

// O-One installs and O-Broken, next in the list, fails. The link was saved before the apply began,
// so the user can sync again instead of joining anew.
TEST_F(FollowTest, AJoinWhoseApplyFailsKeepsTheLinkedProfile) {
  publish({wire("O-One"), wire("O-Broken")}, config({{"mod.cfg", "owner"}}));
  const std::string error = h.error("sync_join", join_args());
  EXPECT_TRUE(error.starts_with("Network error: ")) << error;
  json::Value list = h.ok("list_profiles");
  ASSERT_EQ(list.size(), 1u);
  const Profile p = profile(list[0]["id"].get<std::string>());
  ASSERT_TRUE(p.sync);
  EXPECT_EQ(p.sync->role, SyncRole::Follower);
  // Zero is below the published revision 1, so the half-filled profile does not claim a revision
  // it never finished.
  EXPECT_EQ(p.sync->revision, 0u);
  EXPECT_EQ(ps.summary(p), Strings{"O-One@1.0.0"}) << "what the apply finished is recorded";
  EXPECT_EQ(h.sink->names().back(), "progress-done");
}

TEST_F(FollowTest, JoinWaitsForTheProfileLockBeforeCheckingAnything) {
  // Declared outside the block so that it outlives `held`. The destructor of a future from
  // `std::async` waits for its thread; if the ASSERT left the block while the lock was still held,
  // that wait would never end.
  std::future<std::string> answer;
  {
    std::lock_guard held(h.state.profile_lock);
    answer = std::async(std::launch::async, [&] { return h.error("sync_join", R"({"server":"x","code":"y"})"); });
    // The queue counts the holder too: one holding and one waiting makes 2.
    ASSERT_TRUE(wait_for([&] { return h.state.profile_lock.queue_length() == 2; }));
    // The address "x" would be refused at once if it were looked at before the lock, so an answer
    // that is still pending shows the command is queued.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }
  EXPECT_EQ(answer.get(), "The server address must start with http:// or https://");
}

// ---- Applying --------------------------------------------------------------------------

TEST_F(FollowTest, SettingsAreTakenWhenTheyChangeAndReplaceOnlyWhenPushed) {
  // One profile goes through five revisions, and each step relies on the files, the stored hash
  // and the forced count the previous one left behind.
  publish({wire("O-One")}, config({{"mod.cfg", "owner 1"}}));
  const std::string id = join();
  fs::path mod_cfg = dir(id) / "BepInEx" / "config" / "mod.cfg";
  // Stands for the user's own edit: from here on the file differs from what the owner sent in
  // revision 1.
  ASSERT_TRUE(write_file_atomic(mod_cfg, "mine"));

  // A new mod and new settings: only the missing file is added.
  const std::string second = config({{"mod.cfg", "owner 2"}, {"two.cfg", "two"}});
  publish({wire("O-One"), wire("O-Two")}, second);
  json::Value answer = h.ok("sync_apply", apply_args(id));
  EXPECT_EQ(answer["sync"]["revision"], 2);
  EXPECT_FALSE(answer["sync"].contains("token"));
  EXPECT_EQ(read_config(id, "mod.cfg"), "mine");
  EXPECT_EQ(read_config(id, "two.cfg"), "two");
  // The hash moves on although mod.cfg kept the user's text. It records which archive was taken
  // last, not what the files on disk contain.
  EXPECT_EQ(profile(id).sync->configSha256, sha256_hex(second));

  // Pushed settings replace the user's.
  publish({wire("O-One"), wire("O-Two")}, config({{"mod.cfg", "owner 3"}}), /*push=*/true);
  h.ok("sync_apply", apply_args(id));
  EXPECT_EQ(read_config(id, "mod.cfg"), "owner 3");
  EXPECT_EQ(profile(id).sync->configForced, 1u);

  // Same settings, nothing installed, nothing pushed: no download.
  fx.clear_requests();
  // The archive has the same content as revision 3, so its hash equals the stored one. The
  // revision still advances to 4 without a settings download.
  publish({wire("O-One"), wire("O-Two")}, config({{"mod.cfg", "owner 3"}}));
  h.ok("sync_apply", apply_args(id));
  EXPECT_EQ(requests("GET", "/config"), 0);
  EXPECT_EQ(profile(id).sync->revision, 4u);

  // A server without settings never causes a download, and the stored hash stays.
  const auto hash = profile(id).sync->configSha256;
  // The override blanks the hash in what the server reports and stays in force for the publish
  // that follows. That publish uploads an archive and pushes it, yet the follower sees a server
  // without settings.
  fx.edit(code, [](SharedProfile& s) {
    s.revision = 5;
    s.overrides["config_sha256"] = nullptr;
  });
  publish({wire("O-One")}, config({{"mod.cfg", "owner 5"}}), /*push=*/true);
  h.ok("sync_apply", apply_args(id));
  EXPECT_EQ(requests("GET", "/config"), 0);
  EXPECT_EQ(read_config(id, "mod.cfg"), "owner 3");
  EXPECT_EQ(profile(id).sync->configSha256, hash);
  // The mod list is still followed when the settings are not: O-Two is gone because the last
  // revision no longer lists it.
  EXPECT_EQ(ps.summary(profile(id)), Strings{"O-One@1.0.0"});
  EXPECT_FALSE(profile(id).gameServer) << "the owner's game server, none included";
}

// The first sync takes the owner's settings over the follower's own files, here one that a
// package of the shared profile brought with it.
TEST_F(FollowTest, TheFirstSyncReplacesTheFollowersOwnSettings) {
  // The archive holds a config folder next to the plugin. Installing the package puts its mod.cfg
  // where the owner's file of the same name will go, so the settings have to be unpacked after the
  // installs to win.
  ZipWriter zip;
  zip.add("Cfg.dll", "cfg");
  zip.add("config/mod.cfg", "package default");
  ps.add("O", "Cfg", {Ver("1.0.0", {}, ps.site.add_archive("O", "Cfg", "1.0.0", zip.bytes()))});
  ps.publish();
  // Nothing is pushed here. The owner's file replaces the other one only because the profile has
  // never synced before.
  publish({wire("O-Cfg")}, config({{"mod.cfg", "owner"}}));
  const std::string id = join();
  EXPECT_TRUE(fs::exists(plugin(id, "O-Cfg") / "Cfg.dll"));
  EXPECT_EQ(read_config(id, "mod.cfg"), "owner");
}

// A full disk while the owner's pushed settings are written: the old settings and the old
// profile stay whole, and no temporary file is left.
TEST_F(FollowTest, AFullDiskLeavesTheSettingsAndTheProfileWhole) {
  publish({wire("O-One")}, config({{"mod.cfg", "owner 1"}}));
  const std::string id = join();
  // The raw text is kept instead of a loaded profile, so a changed revision, hash or sync time
  // would also show up in the comparison.
  const std::string before = h.box.read("data/profiles/" + id + "/profile.json");
  publish({wire("O-One")}, config({{"mod.cfg", std::string(1000, '2')}, {"b.cfg", "b"}}), /*push=*/true);
  Reply r;
  {
    // The block limits the full disk to this one call. It has to be over before the checks, and
    // before the test cleans up.
    FullDisk full;
    r = h.call("sync_apply", apply_args(id));
  }
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.json.starts_with(R"("File error: File too large)")) << r.json;
  EXPECT_EQ(files_ending_in(h.data_dir(), {".tmp", ".part"}), Strings{});
  EXPECT_EQ(read_config(id, "mod.cfg"), "owner 1");
  EXPECT_EQ(h.box.read("data/profiles/" + id + "/profile.json"), before);
}

TEST_F(FollowTest, ACustomModWaitsForApproval) {
  publish({wire("O-One")}, config({}));
  const std::string id = join();
  publish({wire("O-One"), wire_custom("Custom-Tool", "tool.dll", tool)}, config({}));

  h.sink->clear();
  h.ok("sync_apply", apply_args(id, false));
  EXPECT_EQ(requests("GET", "/files/" + sha256_hex(tool)), 0);
  EXPECT_EQ(ps.summary(profile(id)), Strings{"O-One@1.0.0"});
  EXPECT_EQ(profile(id).sync->revision, 2u) << "a run that leaves custom mods waiting still moves on";
  // The stored revision is already the newest, yet the check still plans the custom mod. The plan
  // compares the mods themselves, so a mod left waiting is offered again.
  json::Value status = h.ok("sync_check", json::compact(json::Value{{"profileId", id}}));
  EXPECT_EQ(status["plan"]["install"][0]["fullName"], "Custom-Tool");
  Profile loaded = profile(id);
  // Called directly because the waiting names are what this function returns, while the command
  // answers with the profile.
  EXPECT_EQ(apply_remote_profile(h.state, loaded, false), Strings{"Custom-Tool"}) << "the waiting list";

  h.sink->clear();
  json::Value answer = h.ok("sync_apply", apply_args(id, true));
  // The first label of the run is the custom file: it is fetched ahead of the other steps that
  // report progress.
  EXPECT_EQ(labels().front(), "Downloading custom mod tool.dll…");
  EXPECT_EQ(requests("GET", "/files/" + sha256_hex(tool)), 1);
  EXPECT_EQ(read_file(cached_tool()).value_or(""), tool);
  EXPECT_FALSE(fs::exists(cached_tool().string() + ".part"));
  EXPECT_EQ(read_file(plugin(id, "Custom-Tool") / "tool.dll").value_or(""), tool);
  EXPECT_EQ(answer["mods"][0]["fullName"], "Custom-Tool");
  EXPECT_EQ(answer["mods"][0]["custom"]["sha256"], sha256_hex(tool));

  // Another follower finds the file in the cache: no request, no download text.
  h.sink->clear();
  const std::string other = join();
  h.ok("sync_apply", apply_args(other, true));
  // The count is still the 1 from the first follower, so the second one took the file from the
  // cache.
  EXPECT_EQ(requests("GET", "/files/" + sha256_hex(tool)), 1);
  for (const auto& label : labels()) EXPECT_FALSE(label.starts_with("Downloading custom mod")) << label;
  EXPECT_TRUE(fs::exists(plugin(other, "Custom-Tool") / "tool.dll"));
}

// O-One comes first in the list but must not be installed either: the custom files are fetched and
// checked before the first install, so a bad one leaves the profile as it was.
TEST_F(FollowTest, AFileThatFailsItsCheckStopsTheRunBeforeAnyInstall) {
  publish({}, config({}));
  const std::string id = join();
  publish({wire("O-One"), wire_custom("Custom-Tool", "tool.dll", tool)}, config({{"mod.cfg", "x"}}));
  const std::string path = "/api/profiles/" + code + "/files/" + sha256_hex(tool);
  const std::string mismatch = "File tool.dll from the server doesn't match its checksum - not installing it";
  struct Case {
    const char* name;
    SyncFault fault;
  } cases[] = {
      {"other bytes", {.method = "GET", .path = path, .status = 200, .body = "not the tool"}},
      {"past the size limit",
       {.method = "GET",
        .path = path,
        .shape = SyncFault::Shape::Oversized,
        .oversize = 52'428'801,
        .announce_length = false}},
  };
  // The second case sends 52,428,801 bytes, one more than 50 x 1024 x 1024, and does not announce
  // the length, so the limit has to be noticed while reading. Both cases answer with the same
  // checksum message.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the first case's fault would still be registered and could answer the second
    // case's request.
    fx.clear_faults();
    fx.add_fault(c.fault);
    h.sink->clear();
    EXPECT_EQ(h.error("sync_apply", apply_args(id, true)), mismatch);
    EXPECT_TRUE(profile(id).mods.empty());
    EXPECT_FALSE(fs::exists(plugin(id, "O-One")));
    // An empty folder rules out a partial file as well as the finished one. A leftover under the
    // hash name would be taken as a cache hit by a later run.
    EXPECT_TRUE(fs::is_empty(cached_tool().parent_path())) << "nothing under the cache name, no leftover";
    EXPECT_EQ(profile(id).sync->revision, 1u);
    EXPECT_EQ(read_config(id, "mod.cfg"), "<missing>");
    EXPECT_EQ(h.sink->names().back(), "progress-done");
  }
  fx.clear_faults();
  LanguageScope polish(false);
  fx.add_fault({.method = "GET", .path = path, .status = 200, .body = "not the tool"});
  EXPECT_EQ(h.error("sync_apply", apply_args(id, true)),
            "Plik tool.dll z serwera nie zgadza się z sumą kontrolną - nie instaluję go");
}

TEST_F(FollowTest, ACustomFileIsNeverWrittenThroughALinkInTheCache) {
  publish({}, config({}));
  const std::string id = join();
  publish({wire_custom("Custom-Tool", "tool.dll", tool)}, config({}));
  fs::create_directories(h.box / "outside");
  // The join above had no custom mod to fetch, so cache/custom does not exist yet; creating the
  // link would throw if it did. A file written into the cache by path alone would land in
  // `outside`.
  fs::create_directory_symlink(h.box / "outside", h.data_dir() / "cache" / "custom");
  EXPECT_TRUE(h.error("sync_apply", apply_args(id, true)).starts_with("File error: "));
  EXPECT_TRUE(fs::is_empty(h.box / "outside"));
  EXPECT_TRUE(profile(id).mods.empty());
}

// Five mods arrive with revision 1 and only O-One is left in revision 2. What stays is decided by
// the dependencies of the mods the user added.
TEST_F(FollowTest, RemovalsSpareTheExtrasAndTheDirectDependenciesTheyNeed) {
  publish({wire("O-One"), wire("O-Dep"), wire("O-Dep2"), wire("O-Deep"), wire("O-Gone")}, config({}));
  const std::string id = join();
  // The user's own extras: one at a listed version, one at a version the list lacks (its
  // newest version's dependencies count), and a name that must never reach the disk.
  Profile p = profile(id);
  // Its dependency O-Dep must survive the removal. O-Deep, which only O-Dep asks for, must not.
  ModEntry extra = PackageSite::mod("Me-Extra");
  extra.localExtra = true;
  // Version 0.9.0 is not in the list, so its dependencies are looked up in 2.0.0, which names
  // O-Dep2.
  ModEntry old = PackageSite::mod("Me-Old", "0.9.0");
  old.localExtra = true;
  p.mods.push_back(extra);
  p.mods.push_back(old);
  // It is not marked as an extra, so the run wants to remove it. Seen from BepInEx/plugins, two
  // levels up is the profile folder, so the name points at the `victim` folder created below.
  p.mods.push_back(PackageSite::mod("../../victim"));
  ASSERT_TRUE(save_profile(h.data_dir(), p));
  fs::create_directories(dir(id) / "victim");

  publish({wire("O-One", false)}, config({}));
  json::Value answer = h.ok("sync_apply", apply_args(id));
  // The spared dependencies become local extras themselves, since the shared profile no longer
  // lists them. The entry with the path in its name is dropped from the profile, while its folder
  // is left alone.
  EXPECT_EQ(ps.summary(profile(id)), (Strings{"O-Dep@1.0.0+local", "O-Dep2@1.0.0+local", "O-One@1.0.0-off",
                                              "Me-Extra@1.0.0+local", "Me-Old@0.9.0+local"}));
  EXPECT_TRUE(fs::exists(plugin(id, "O-Dep") / "Dep.dll"));
  EXPECT_FALSE(fs::exists(plugin(id, "O-Deep"))) << "a dependency of a dependency is not kept";
  EXPECT_FALSE(fs::exists(plugin(id, "O-Gone")));
  EXPECT_TRUE(fs::exists(plugin(id, "O-One") / "One.dll.old"));
  EXPECT_TRUE(fs::exists(dir(id) / "victim"));
  EXPECT_EQ(answer["sync"]["revision"], 2);
}

TEST_F(FollowTest, AFailedRunKeepsTheOldRevisionAndAWholeProfile) {
  publish({wire("O-One")}, config({{"mod.cfg", "1"}}));
  const std::string id = join();

  // An install fails: what was installed before it is recorded.
  publish({wire("O-One"), wire("O-Two"), wire("O-Broken")}, config({{"mod.cfg", "2"}}));
  h.sink->clear();
  EXPECT_TRUE(h.error("sync_apply", apply_args(id)).starts_with("Network error: "));
  // O-Two is recorded although the revision stays at 1. The files are on disk, so the profile has
  // to list them; the old revision says the run is still to be finished.
  EXPECT_EQ(ps.summary(profile(id)), (Strings{"O-One@1.0.0", "O-Two@1.0.0"}));
  EXPECT_EQ(profile(id).sync->revision, 1u);
  EXPECT_EQ(h.sink->names().back(), "progress-done");

  // The settings download breaks off: nothing is unpacked, the revision stays.
  publish({wire("O-One"), wire("O-Two")}, config({{"mod.cfg", "3"}, {"new.cfg", "n"}}), /*push=*/true);
  // The transfer breaks off partway. The archive must be complete before the first file is
  // unpacked, or mod.cfg could change while new.cfg is still missing.
  fx.add_fault({.method = "GET", .path = "/api/profiles/" + code + "/config", .shape = SyncFault::Shape::Cut});
  EXPECT_TRUE(h.error("sync_apply", apply_args(id)).starts_with("Network error: "));
  EXPECT_EQ(read_config(id, "mod.cfg"), "1");
  EXPECT_EQ(read_config(id, "new.cfg"), "<missing>");
  const Profile p = profile(id);
  EXPECT_EQ(p.sync->revision, 1u);
  // The push has not been counted yet, so the next run still knows it has to replace the settings.
  EXPECT_EQ(p.sync->configForced, 0u);

  fx.clear_faults();
  // The retry goes from revision 1 straight to 3; revision 2 was never finished. The push is still
  // due, so "3" replaces "1" in mod.cfg.
  h.ok("sync_apply", apply_args(id));
  EXPECT_EQ(read_config(id, "mod.cfg"), "3");
  EXPECT_EQ(profile(id).sync->revision, 3u);
}

// For an owner the local profile is the source of the shared one, so a run may add the server's
// plugins but must not take the mods, settings or game server back from the server.
TEST_F(FollowTest, AnOwnersRunBringsOnlyTheLayer) {
  const std::string server_file = "server plugin";
  fx.add_file(code, server_file);
  // The server's plugin list holds an ordinary mod, a custom one and O-One. The owner has O-One
  // too, which makes it the case where both sides name the same mod.
  fx.edit(code, [&](SharedProfile& s) {
    s.plugins = json::Value::array({wire("S-Mod"), wire_custom("Custom-Srv", "srv.dll", server_file), wire("O-One")});
  });
  fx.publish(code,
             {{"name", "Shared"},
              {"mods", json::Value::array({wire("O-One")})},
              {"include_server_mods", true},
              {"game_server", {{"address", "other:1"}, {"password", ""}}}},
             config({{"mod.cfg", "server"}}));
  Profile p = ps.save({PackageSite::mod("O-One")}, PackageSite::Role::Owner);
  p.sync->code = code;
  p.sync->server = fx.server();
  p.sync->token = fx.get(code)->token;
  // Deliberately different from the server's revision, so a run that copied the server's number
  // would be noticed.
  p.sync->revision = 7;
  p.includeServerMods = true;
  p.gameServer = GameServer{"mine:2456", "pw"};
  ASSERT_TRUE(save_profile(h.data_dir(), p));

  json::Value answer = h.ok("sync_apply", apply_args(p.id, /*approve=*/false));
  EXPECT_EQ(ps.summary(ps.load()), (Strings{"Custom-Srv@1.0.0+server", "O-One@1.0.0", "S-Mod@1.0.0+server"}))
      << "custom files of the layer need no approval; the owner's own mod shadows the layer's";
  EXPECT_TRUE(fs::exists(plugin(p.id, "Custom-Srv") / "srv.dll"));
  const Profile after = ps.load();
  EXPECT_EQ(after.sync->revision, 7u);
  EXPECT_FALSE(after.sync->configSha256);
  EXPECT_EQ(after.sync->token, fx.get(code)->token);
  EXPECT_EQ(after.gameServer->address, "mine:2456");
  EXPECT_EQ(requests("GET", "/config"), 0);
  // The whole answer is searched, not just its sync part, because the owner's token must not leave
  // through a reply.
  EXPECT_EQ(answer.dump().find(fx.get(code)->token), std::string::npos);
}

TEST_F(FollowTest, SyncApplyFailures) {
  Profile unlinked = ps.save({PackageSite::mod("O-One")});
  const std::string before = read_file(dir(unlinked.id) / "profile.json").value();
  EXPECT_EQ(h.error("sync_apply", apply_args(unlinked.id)), "This profile is not connected to a sync server");
  EXPECT_EQ(read_file(dir(unlinked.id) / "profile.json").value(), before) << "saved unchanged";
  // The run had begun, so its end is announced even though it failed at once. The two refusals
  // below come before a run starts and emit nothing.
  EXPECT_EQ(h.sink->names(), Strings{"progress-done"});

  h.sink->clear();
  EXPECT_EQ(h.error("sync_apply", apply_args("nope")), "No such profile");
  EXPECT_EQ(h.error("sync_apply", R"({"profileId":"x"})"),
            "invalid args `approveCustom` for command `sync_apply`: command sync_apply missing required key "
            "approveCustom");
  EXPECT_TRUE(h.sink->events().empty());

  // A save that fails answers its own error, and still ends the progress.
  publish({wire("O-One")}, config({}));
  const std::string id = join();
  // With no path given, the fault applies to GET requests in general, so the apply fails at its
  // first question to the server.
  fx.add_fault({.method = "GET", .status = 500, .body = R"({"detail":"down"})"});
  // A folder now sits where the save puts its temporary file, so saving the profile fails. Both
  // errors happen in the same run, and the save's error is the one answered.
  fs::create_directories(dir(id) / "profile.json.tmp");
  h.sink->clear();
  EXPECT_TRUE(h.error("sync_apply", apply_args(id)).starts_with("File error: "));
  EXPECT_EQ(h.sink->names(), Strings{"progress-done"});
  fs::remove(dir(id) / "profile.json.tmp");
  // With the folder gone the same call can save again, and the server's error comes through.
  EXPECT_EQ(h.error("sync_apply", apply_args(id)), "Server replied: down");
}

// ---- Game server and unlinking ---------------------------------------------------------

TEST_F(FollowTest, SetGameServer) {
  // One profile goes through all the rows, so the row order matters. A refused row expects the
  // autoConnect left by the last accepted one: "bad address" sends false but true remains.
  Profile p = ps.save();
  const std::string bad_address =
      "The server address may only contain letters, digits, dots, hyphens and a colon before the port";
  struct Case {
    const char* name;
    json::Value args;                  // besides profileId
    std::optional<GameServer> stored;  // when accepted
    bool auto_connect;
    std::string error;  // when refused
  } cases[] = {
      {"trimmed",
       {{"server", {{"address", " h:2456 "}, {"password", " pw "}}}, {"autoConnect", false}},
       GameServer{"h:2456", "pw"},
       false,
       ""},
      {"null clears", {{"server", nullptr}, {"autoConnect", true}}, std::nullopt, true, ""},
      {"missing members read as empty",
       {{"server", {{"address", "h"}, {"x", 1}}}, {"autoConnect", true}},
       GameServer{"h", ""},
       true,
       ""},
      {"absent clears", {{"autoConnect", false}}, std::nullopt, false, ""},
      {"blank address clears, the password unseen",
       {{"server", {{"address", "  "}, {"password", "\n"}}}, {"autoConnect", true}},
       std::nullopt,
       true,
       ""},
      {"bad address",
       {{"server", {{"address", "a b"}, {"password", ""}}}, {"autoConnect", false}},
       std::nullopt,
       true,
       bad_address},
      {"address that reads as an option",
       {{"server", {{"address", " -batchmode"}, {"password", ""}}}, {"autoConnect", true}},
       std::nullopt,
       true,
       bad_address},
      {"bad password",
       {{"server", {{"address", "h"}, {"password", "a\tb"}}}, {"autoConnect", false}},
       std::nullopt,
       true,
       "Invalid server password"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value args = c.args;
    args["profileId"] = p.id;
    if (c.error.empty()) {
      json::Value answer = h.ok("set_game_server", json::compact(args));
      EXPECT_EQ(answer["autoConnect"], c.auto_connect);
      // A cleared game server is answered as an explicit null.
      EXPECT_EQ(answer["gameServer"], c.stored ? game_server_to_json(*c.stored).value() : json::Value(nullptr));
    } else {
      const std::string before = read_file(dir(p.id) / "profile.json").value();
      EXPECT_EQ(h.error("set_game_server", json::compact(args)), c.error);
      EXPECT_EQ(read_file(dir(p.id) / "profile.json").value(), before) << "autoConnect included";
    }
    // Checked after refusals too, and against the saved file: a refused address or password must
    // not let the switch through on its own.
    EXPECT_EQ(ps.load().autoConnect, c.auto_connect);
  }
  EXPECT_EQ(
      h.error("set_game_server",
              json::compact(json::Value{{"profileId", p.id}, {"server", "h"}, {"autoConnect", true}})),
      "invalid args `server` for command `set_game_server`: invalid type: string \"h\", expected struct GameServer");

  // A follower keeps the owner's game server; only the switch is theirs.
  p = ps.save({}, PackageSite::Role::Follower);
  p.gameServer = GameServer{"owner:1", "o"};
  ASSERT_TRUE(save_profile(h.data_dir(), p));
  // The address "mine a b" would be refused in an unlinked profile. Here the call succeeds,
  // because a follower's server argument is dropped before it is checked.
  json::Value answer =
      h.ok("set_game_server",
           json::compact(json::Value{
               {"profileId", p.id}, {"server", {{"address", "mine a b"}, {"password", ""}}}, {"autoConnect", false}}));
  EXPECT_EQ(answer["gameServer"], game_server_to_json(GameServer{"owner:1", "o"}).value());
  EXPECT_EQ(answer["autoConnect"], false);
  LanguageScope polish(false);
  EXPECT_EQ(h.error("set_game_server", json::compact(json::Value{{"profileId", "nope"}, {"autoConnect", true}})),
            "Nie ma takiego profilu");
}

// Mods, the server layer and the game server stay where they are; unlinking removes the sync part
// with its token and nothing else.
TEST_F(FollowTest, UnlinkDropsOnlyTheLink) {
  ModEntry layer = PackageSite::mod("S-Mod");
  layer.fromServer = true;
  Profile p = ps.save({PackageSite::mod("O-One"), layer}, PackageSite::Role::Owner);
  p.sync->token = "secret-token";
  p.gameServer = GameServer{"h", "pw"};
  ASSERT_TRUE(save_profile(h.data_dir(), p));
  Reply reply = h.call("sync_unlink", json::compact(json::Value{{"profileId", p.id}}));
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(reply.json.find("secret-token"), std::string::npos);
  const Profile after = ps.load();
  EXPECT_FALSE(after.sync);
  EXPECT_EQ(ps.summary(after), (Strings{"O-One@1.0.0", "S-Mod@1.0.0+server"}));
  EXPECT_EQ(after.gameServer->password, "pw");
  // The search is for the key's name, so an empty or null token left in the file would fail as
  // well.
  EXPECT_EQ(read_file(dir(p.id) / "profile.json").value().find("token"), std::string::npos);
  // Without a link it is saved again as it is.
  EXPECT_EQ(h.call("sync_unlink", json::compact(json::Value{{"profileId", p.id}})).json, reply.json);
  // Unlinking is purely local: it works when the server is gone, and the server is not told.
  EXPECT_TRUE(fx.requests().empty());
  EXPECT_TRUE(h.sink->events().empty());
  // The id becomes part of a path, so its form is checked first. The answer is "Invalid profile
  // ID", not "No such profile".
  EXPECT_EQ(h.error("sync_unlink", R"({"profileId":"../x"})"), "Invalid profile ID");
}
