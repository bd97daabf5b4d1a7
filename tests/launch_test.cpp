/*
 * Starts the game through `launch_game` with small recorder programs in place of Steam and
 * valheim.exe, then compares the arguments and working folder they wrote down. A test sets up
 * settings, a profile and its loader files on disk, launches, and waits for the record, since the
 * started program runs on its own. Some tests call the `launch_game` function directly to pass in
 * their own sync step; the others go through the command by name, and the last fixture runs the
 * real sync against a local server. Records stay on disk between launches, so a test that launches
 * repeatedly must remove them before it waits again.
 */
#include "lib/launch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "core/util.hpp"
#include "profile/secrets.hpp"
#include "settings/settings.hpp"
#include "support/fake_program.hpp"
#include "support/harness.hpp"
#include "support/sync_fixture.hpp"
#include "support/zip_writer.hpp"

using namespace tovik;
using namespace tovik::test;

namespace {

using Strings = std::vector<std::string>;

// A game folder and a data folder whose paths hold spaces and both kinds of quotes, a fake
// Steam and a fake game that record how they were started, and one profile with BepInEx.
struct LaunchTest : ::testing::Test {
  // Error texts are compared word for word, so the language is fixed here; the one Polish check
  // opens its own scope inside its test.
  LanguageScope english{true};
  // Declared before the paths below, whose initializers read `h.box`.
  Harness h;
  fs::path game = h.box / "Steam Library/steamapps/common/Val 'heim' \"x\"";
  fs::path steam = h.box / "Steam/steam.exe";
  fs::path records = h.box / "records";
  std::string id;
  fs::path dir;
  std::string target;  // the target assembly as the loader gets it

  // The data folder is changed before anything is written, so the settings and the profile land
  // under the path with quotes. The ini holds `target_assembly`, so a test that leaves it alone
  // gets the newer loader's arguments.
  void SetUp() override {
    h.state.data_dir = h.box / "data 'one' \"two\"";
    write_recorder(game / "valheim.exe", records / "valheim");
    write_recorder(steam, records / "steam");
    set_settings(game.string(), steam.string(), true);
    auto p = new_profile(h.data_dir(), "Test");
    ASSERT_TRUE(p);
    id = p->id;
    dir = *profile_dir(h.data_dir(), id);
    target = path_text(dir / "BepInEx" / "core" / "BepInEx.Preloader.dll");
    h.box.write(rel(dir / "winhttp.dll"), "loader");
    h.box.write(rel(dir / "doorstop_config.ini"), "[General]\ntarget_assembly=BepInEx\\core\\BepInEx.Preloader.dll\n");
  }

  // The sandbox's `read` and `write` are given paths relative to its root. `fs::relative` resolves
  // symbolic links first, so for a link this names the file it points to, not the link itself.
  std::string rel(const fs::path& p) const { return fs::relative(p, h.box.root()).string(); }

  // Starts from the defaults and replaces the whole settings file, so a call must pass all three
  // values again, even those it does not mean to change.
  void set_settings(std::optional<std::string> game_dir, std::optional<std::string> steam_exe, bool auto_sync) {
    Settings s = default_settings();
    s.gameDir = std::move(game_dir);
    s.steamExe = std::move(steam_exe);
    s.autoSync = auto_sync;
    ASSERT_TRUE(write_settings(h.data_dir(), s));
  }
  // Names a Steam program in a folder that does not exist, which makes the launch start
  // valheim.exe itself. Tests that call this wait for the "valheim" record.
  void no_steam() { set_settings(game.string(), (h.box / "gone/steam.exe").string(), true); }

  std::string with_profile() const { return R"({"profileId":")" + id + "\"}"; }

  // A sync step that only counts its calls.
  int syncs = 0;
  // The empty list it returns stands for a sync after which no custom mod waits for approval.
  LaunchSync counting = [this](AppState&, Profile&) -> Result<Strings> {
    ++syncs;
    return Strings{};
  };

  // Read from disk on each call, so it shows what a launch has saved and not what a test last held
  // in memory.
  Profile profile() const { return *load_profile(h.data_dir(), id); }
  void change(const std::function<void(Profile&)>& edit) {
    Profile p = profile();
    edit(p);
    ASSERT_TRUE(save_profile(h.data_dir(), p));
  }
  // Only an owner gets a token. `includeServerMods` is overwritten as well, so a caller that wants
  // it on must pass it here rather than set it beforehand.
  void link(SyncRole role, bool include_server_mods = false) {
    change([&](Profile& p) {
      p.sync = SyncLink{};
      p.sync->server = "https://sync.tovik.test";
      p.sync->code = "ABCD";
      p.sync->role = role;
      if (role == SyncRole::Owner) p.sync->token = "tok";
      p.includeServerMods = include_server_mods;
    });
  }

  // What started, waiting for its record; fails the test when nothing did.
  Recorded started(const char* which) {
    // An `EXPECT` and not an `ASSERT`, because a fatal assertion cannot be used in a function that
    // returns a value; on failure the caller goes on with an empty record.
    auto r = wait_for_record(records / which);
    EXPECT_TRUE(r) << which << " was not started";
    return r.value_or(Recorded{});
  }
  // Without this a second `started` would be satisfied at once by the record of the launch before.
  // Removing a record that is not there is no error.
  void forget_records() {
    fs::remove(records / "steam");
    fs::remove(records / "valheim");
  }
  // Looks once and does not wait, so it is used after a launch has come back with an error, not to
  // find out whether a program is still about to start.
  bool anything_started() const { return fs::exists(records / "steam") || fs::exists(records / "valheim"); }
};

// Takes the left side by value, so a shared head such as `steam_head` is unchanged and can begin
// several expected lists.
Strings operator+(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// The profile's ini picks between two spellings of the loader's switches, and an
// `unstripped_corlib` folder adds a search path switch, also spelled per style. Through Steam the
// same list follows `-applaunch 892970`. Without mods both spellings of the enable switch are
// passed as false, whatever the ini says; the loader files copied by earlier cases are still in
// the game folder then.
TEST_F(LaunchTest, ArgumentsForEachLoaderStyleAndProgram) {
  const std::string corlib = path_text(dir / "unstripped_corlib");
  const Strings steam_head = {"-applaunch", "892970"};
  const Strings newer = {"--doorstop-enabled", "true", "--doorstop-target-assembly", target};
  const Strings older = {"--doorstop-enable", "true", "--doorstop-target", target};
  const Strings vanilla = {"--doorstop-enable", "false", "--doorstop-enabled", "false"};
  const std::string newer_ini = "target_assembly=x\n";
  // Has the key in upper case and in camel case, but not as the exact text `target_assembly`, so
  // the older switches are expected.
  const std::string older_ini = "[UnityDoorstop]\nenabled=true\nTARGET_ASSEMBLY=x\ntargetAssembly=x\n";
  // Not UTF-8, so it reads as empty even though the key is there.
  const std::string broken_ini = "target_assembly=\xff\xfe\n";
  struct Case {
    const char* name;
    bool modded, steam;
    std::string ini;
    bool corlib;
    Strings args;
  } cases[] = {
      {"steam, newer loader", true, true, newer_ini, false, steam_head + newer},
      {"steam, older loader, corlib", true, true, older_ini, true,
       steam_head + older + Strings{"--mono-dll-search-path-override", corlib}},
      {"direct, newer loader, corlib", true, false, newer_ini, true,
       newer + Strings{"--doorstop-mono-dll-search-path-override", corlib}},
      {"direct, unreadable ini", true, false, broken_ini, false, older},
      {"without mods, steam", false, true, newer_ini, false, steam_head + vanilla},
      {"without mods, direct", false, false, newer_ini, false, vanilla},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_records();
    // A folder left by the case before would add the search path switch to a case that expects
    // none.
    fs::remove_all(dir / "unstripped_corlib");
    if (c.corlib) fs::create_directories(dir / "unstripped_corlib");
    h.box.write(rel(dir / "doorstop_config.ini"), c.ini);
    if (c.steam)
      set_settings(game.string(), steam.string(), true);
    else
      no_steam();

    EXPECT_EQ(h.ok("launch_game", c.modded ? with_profile() : R"({"profileId":null})"), json::Value(nullptr));
    Recorded r = started(c.steam ? "steam" : "valheim");
    EXPECT_EQ(r.args, c.args);
    // Steam keeps our working folder; the game runs in its own.
    EXPECT_EQ(r.cwd, fs::canonical(c.steam ? fs::current_path() : game));
    // Looked at after the expected record has arrived. The fake Steam only records, so a "valheim"
    // record here would mean that the launch had started the game as well.
    EXPECT_FALSE(fs::exists(records / (c.steam ? "valheim" : "steam")));
    if (c.modded) {
      // The game folder is not emptied between cases, so this also shows that a launch overwrites
      // an earlier copy: the second case must replace the newer ini of the first with the older
      // one.
      EXPECT_EQ(h.box.read(rel(game / "winhttp.dll")), "loader");
      EXPECT_EQ(h.box.read(rel(game / "doorstop_config.ini")), c.ini);
    }
  }
}

// The profile is linked as a follower with auto-sync on, so a launch with its id would sync; the
// count of 0 comes from passing no id.
TEST_F(LaunchTest, WithoutModsNoProfileLockSyncOrCopy) {
  link(SyncRole::Follower);
  {
    // Held by this thread while the launch runs on another. A launch that took the lock would wait
    // here and never become ready.
    std::lock_guard held(h.state.profile_lock);
    auto launched = std::async(std::launch::async, [&] { return launch_game(h.state, std::nullopt, counting); });
    ASSERT_TRUE(wait_for([&] { return launched.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_TRUE(launched.get());
  }
  // The vanilla arguments end in "false", while a modded launch of this profile would end in the
  // path of the target assembly.
  EXPECT_EQ(started("steam").args.back(), "false");
  EXPECT_EQ(syncs, 0);
  EXPECT_FALSE(fs::exists(game / "winhttp.dll"));
  // A missing key means the same as null.
  forget_records();
  EXPECT_EQ(h.ok("launch_game", "{}"), json::Value(nullptr));
  started("steam");
}

TEST_F(LaunchTest, AMissingGameFolderFailsBeforeTheLockAndTheSync) {
  // Detection must find nothing: no Steam folder but one under an empty HOME.
  struct Env {
    // Empty when HOME was not set.
    std::optional<std::string> old;
    explicit Env(const fs::path& home) {
      // Copied into a string, because the pointer from `getenv` may no longer be valid once
      // `setenv` has changed the variable.
      if (const char* v = std::getenv("HOME")) old = v;
      ::setenv("HOME", home.c_str(), 1);
      ::unsetenv("ProgramFiles(x86)");
      ::unsetenv("ProgramFiles");
    }
    // Runs at the end of the test even when an `ASSERT` leaves it early, so later tests get their
    // HOME back.
    ~Env() {
      if (old) ::setenv("HOME", old->c_str(), 1);
    }
  } env(h.box / "home");
  // A linked follower and a held lock: a launch that got as far as the sync would be counted, and
  // one that got as far as the lock would hang. The error has to come before both.
  link(SyncRole::Follower);
  std::lock_guard held(h.state.profile_lock);
  // A folder that was never set and one saved as an empty text must give the same error, each
  // tried with and without a profile.
  for (std::optional<std::string> game_dir : {std::optional<std::string>(), std::optional<std::string>("")}) {
    set_settings(game_dir, steam.string(), true);
    for (std::optional<std::string> pid : {std::optional<std::string>(), std::optional<std::string>(id)}) {
      auto launched = std::async(std::launch::async, [&] { return launch_game(h.state, pid, counting); });
      ASSERT_TRUE(wait_for([&] { return launched.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
      auto r = launched.get();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "Game folder unknown - set it in Settings");
    }
  }
  EXPECT_EQ(syncs, 0);
  EXPECT_FALSE(anything_started());
}

TEST_F(LaunchTest, GameAndLoaderFilesMustBeThere) {
  // No game, also for Steam: nothing is copied.
  fs::remove(game / "valheim.exe");
  // Steam is configured here and could be started without the exe, yet the missing game is
  // reported all the same.
  EXPECT_EQ(h.error("launch_game", with_profile()),
            "Could not find Valheim (valheim.exe) in " + game.string() + ". Set the game folder in Settings.");
  EXPECT_FALSE(fs::exists(game / "winhttp.dll"));
  {
    // Switches the messages for this block only; the English ones are back for the checks below.
    LanguageScope polish(false);
    EXPECT_EQ(h.error("launch_game", "{}"),
              "Nie znaleziono gry Valheim (valheim.exe) w " + game.string() + ". Ustaw folder gry w ustawieniach.");
  }
  // The game is put back so that the errors below come from the profile's loader files and not
  // from the check before them.
  write_recorder(game / "valheim.exe", records / "valheim");

  const std::string no_bepinex = "This profile has no BepInEx. Install any mod or BepInExPack.";
  fs::remove(dir / "doorstop_config.ini");
  EXPECT_EQ(h.error("launch_game", with_profile()), no_bepinex);
  // The files go one after the other: the first one is already in the game folder.
  EXPECT_EQ(h.box.read(rel(game / "winhttp.dll")), "loader");
  // Clears the copy made by the failed launch above, so that the check after the next one can tell
  // whether anything was copied again.
  fs::remove(game / "winhttp.dll");
  fs::remove(dir / "winhttp.dll");
  EXPECT_EQ(h.error("launch_game", with_profile()), no_bepinex);
  EXPECT_FALSE(fs::exists(game / "winhttp.dll"));
  EXPECT_FALSE(anything_started());

  // A well-formed id that no profile has and an id that is a path get different errors; the second
  // is refused for its form.
  EXPECT_EQ(h.error("launch_game", R"({"profileId":"nope"})"), "No such profile");
  EXPECT_EQ(h.error("launch_game", R"({"profileId":"../x"})"), "Invalid profile ID");
}

TEST_F(LaunchTest, TheLoaderCopyFollowsNoLink) {
  no_steam();
  h.box.write("outside/config.ini", "not the game's");
  // At the game folder's names: a link to a file elsewhere and a dangling one.
  fs::create_symlink(h.box / "outside/config.ini", game / "doorstop_config.ini");
  // Opening this name for writing would follow the link and create the file it points to, so the
  // file's absence below shows that the link was replaced and not written through.
  fs::create_symlink(h.box / "outside/made-by-launch.dll", game / "winhttp.dll");
  h.ok("launch_game", with_profile());
  started("valheim");
  EXPECT_EQ(h.box.read("outside/config.ini"), "not the game's");
  EXPECT_FALSE(fs::exists(h.box / "outside/made-by-launch.dll"));
  for (const char* name : {"winhttp.dll", "doorstop_config.ini"}) {
    // Comes before the comparison of contents, as `rel` would resolve a link and compare the file
    // behind it.
    EXPECT_FALSE(fs::is_symlink(game / name)) << name;
    EXPECT_EQ(h.box.read(rel(game / name)), h.box.read(rel(dir / name))) << name;
  }

  // A loader file in the profile that is a link is not read.
  forget_records();
  h.box.write("outside/secret.txt", "secret");
  fs::remove(dir / "winhttp.dll");
  fs::create_symlink(h.box / "outside/secret.txt", dir / "winhttp.dll");
  EXPECT_EQ(h.error("launch_game", with_profile()),
            "File error: " + path_text(dir / "winhttp.dll") + " is a symbolic link; it is not read");
  // The copy from the launch above is still whole: the refused link neither emptied nor replaced
  // it.
  EXPECT_EQ(h.box.read(rel(game / "winhttp.dll")), "loader");
  EXPECT_FALSE(anything_started());
}

TEST_F(LaunchTest, AFailedStartIsReported) {
  no_steam();
  // With no execute permission the file is still found, so the failure comes from the system's
  // attempt to run it, as error 13.
  fs::permissions(game / "valheim.exe", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  EXPECT_EQ(h.error("launch_game", "{}"), "Could not start the game: Permission denied (os error 13)");
  fs::remove(game / "valheim.exe");
  // A folder of that name passes the check that the game is there, and running it fails with the
  // same error 13. This time a profile is given, so a modded launch reports it in the same way.
  fs::create_directories(game / "valheim.exe");
  EXPECT_EQ(h.error("launch_game", with_profile()), "Could not start the game: Permission denied (os error 13)");
}

// The address and the password are trimmed, then checked. When either fails, both `+connect` and
// `+password` are left out and the game still starts: a good address with a bad password gives no
// `+connect`. " host_1 " and " pw " become `+connect host_1 +password pw`. The refused values are
// ones that could read as further options or commands, hold control characters (`\xc2\x85` is
// U+0085) or, at 129 characters, are too long.
TEST_F(LaunchTest, TheProfilesGameServerIsJoinedWhenItPassesTheRules) {
  struct Case {
    const char* name;
    bool auto_connect;
    std::optional<GameServer> server;
    Strings tail;
  } cases[] = {
      {"address and password",
       true,
       GameServer{"play.example.com:2456", "s3cret 'a' \"b\""},
       {"+connect", "play.example.com:2456", "+password", "s3cret 'a' \"b\""}},
      {"no password", true, GameServer{"[::1]:2456", ""}, {"+connect", "[::1]:2456"}},
      {"spaces around both", true, GameServer{" host_1 ", " pw "}, {"+connect", "host_1", "+password", "pw"}},
      {"auto-connect off", false, GameServer{"host", "pw"}, {}},
      {"no server", true, std::nullopt, {}},
      {"blank address", true, GameServer{"  ", "pw"}, {}},
      {"address with a space", true, GameServer{"host +quit", ""}, {}},
      {"address with a slash", true, GameServer{"host/x", ""}, {}},
      {"address that reads as an option", true, GameServer{"--doorstop-enabled", "false"}, {}},
      {"password with a line break", true, GameServer{"host", "pw\n+exec x"}, {}},
      {"password with a C1 control", true, GameServer{"host", "pw\xc2\x85x"}, {}},
      {"password too long", true, GameServer{"host", std::string(129, 'p')}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_records();
    change([&](Profile& p) {
      p.autoConnect = c.auto_connect;
      p.gameServer = c.server;
    });
    h.ok("launch_game", with_profile());
    const Strings args = started("steam").args;
    // The whole list is compared, so arguments left over from a refused server would show up after
    // the target path.
    const Strings base = {"-applaunch", "892970", "--doorstop-enabled", "true", "--doorstop-target-assembly", target};
    EXPECT_EQ(args, base + c.tail);
  }
  // Without mods there is no game server to join.
  forget_records();
  h.ok("launch_game", "{}");
  EXPECT_EQ(started("steam").args.back(), "false");

  // A password this user's key cannot open: the game is not started with a wrong one.
  forget_records();
  // Saved while this user's own key is in place; the key file is changed only afterwards, so the
  // launch meets a password stored under a different key.
  change([&](Profile& p) {
    p.autoConnect = true;
    p.gameServer = GameServer{"host", "pw"};
  });
  // The key file is a setting of the whole process, so it is kept here and put back before the
  // profile is edited again.
  const fs::path own_key = secrets::key_file();
  secrets::set_key_file(h.box / "another-key/secrets.key");
  EXPECT_EQ(h.error("launch_game", with_profile()),
            "This profile's game server password can't be read on this computer: it was saved with another key.");
  EXPECT_FALSE(anything_started());
  secrets::set_key_file(own_key);

  // Without an address to join, or with one that fails the rules, no password is needed:
  // one that cannot be opened does not stop the game.
  for (const char* address : {"", "host +quit"}) {
    SCOPED_TRACE(address);
    forget_records();
    // Edited under the own key as well, and the other key is in place for the launch alone.
    change([&](Profile& p) { p.gameServer = GameServer{address, "pw"}; });
    secrets::set_key_file(h.box / "another-key/secrets.key");
    EXPECT_EQ(h.ok("launch_game", with_profile()), json::Value(nullptr));
    secrets::set_key_file(own_key);
    const Strings base = {"-applaunch", "892970", "--doorstop-enabled", "true", "--doorstop-target-assembly", target};
    EXPECT_EQ(started("steam").args, base);
  }
}

// A sync runs when auto-sync is on and the profile is either a follower or an owner with
// `includeServerMods`. The unlinked case has that flag set too, and must still not sync.
TEST_F(LaunchTest, WhichProfilesSyncBeforeLaunch) {
  struct Case {
    const char* name;
    std::optional<SyncRole> role;
    bool include_server_mods, auto_sync, syncs;
  } cases[] = {
      {"follower", SyncRole::Follower, false, true, true},
      {"follower, auto-sync off", SyncRole::Follower, false, false, false},
      {"owner with the layer", SyncRole::Owner, true, true, true},
      {"owner without the layer", SyncRole::Owner, false, true, false},
      {"owner with the layer, auto-sync off", SyncRole::Owner, true, false, false},
      {"unlinked", std::nullopt, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes off the link of the case before; `link` then adds one only when the case has a role.
    change([&](Profile& p) {
      p.sync.reset();
      p.includeServerMods = c.include_server_mods;
    });
    if (c.role) link(*c.role, c.include_server_mods);
    set_settings(game.string(), steam.string(), c.auto_sync);
    forget_records();
    h.sink->clear();
    // These two hide the fixture's members of the same names, so the count starts from 0 in each
    // case.
    int syncs = 0;
    bool locked = false;
    LaunchSync counting = [&](AppState& state, Profile& p) -> Result<Strings> {
      ++syncs;
      // Nothing else uses the lock in this test, so a length of 1 means that the launch itself
      // holds it while the sync runs. It must be 0 again once the launch is over.
      locked = state.profile_lock.queue_length() == 1;
      EXPECT_EQ(p.id, id);
      return Strings{};
    };
    ASSERT_TRUE(launch_game(h.state, id, counting));
    EXPECT_EQ(syncs, c.syncs ? 1 : 0);
    EXPECT_EQ(locked, c.syncs);
    // The closing event is sent only when a sync ran, so a launch without one sends the page
    // nothing.
    EXPECT_EQ(h.sink->names(), c.syncs ? Strings{"progress-done"} : Strings{});
    started("steam");
    EXPECT_EQ(h.state.profile_lock.queue_length(), 0u);
  }
}

// A failed sync is shown as a toast and does not stop the game, even when the save after it fails
// too. A successful sync whose result cannot be saved does stop it, with an I/O error and without
// the toast about waiting mods. `progress-done` is the last event in all five cases.
TEST_F(LaunchTest, AutoSyncOutcomesReachThePageBeforeTheGameStarts) {
  link(SyncRole::Follower);
  // Stands for the changes an apply makes to the profile in memory: one mod and a game server,
  // which the checks below look for on disk and in the arguments.
  const auto synced_mod = [](Profile& p) {
    ModEntry m;
    m.fullName = "Own-Synced";
    m.version = "1.0.0";
    p.mods.push_back(m);
    p.gameServer = GameServer{"joined.example:2456", ""};
  };
  const fs::path tmp = dir / "profile.json.tmp";
  struct Case {
    const char* name;
    Result<Strings> outcome;
    bool save_fails;
    std::vector<Event> events;
    bool starts;
  } cases[] = {
      {"success", Strings{}, false, {{"progress-done", "null"}}, true},
      {"success, two custom mods wait",
       Strings{"Custom-A", "Custom-B"},
       false,
       {{"toast", R"("A custom mod is waiting for your approval: Custom-A, Custom-B. Open the Sync tab.")"},
        {"progress-done", "null"}},
       true},
      {"failure",
       fail(AppError::http("connection refused")),
       false,
       {{"toast", R"("Sync failed: Network error: connection refused")"}, {"progress-done", "null"}},
       true},
      {"failure, and the save fails too",
       fail(AppError::msg(std::string("down"))),
       true,
       {{"toast", R"("Sync failed: down")"}, {"progress-done", "null"}},
       true},
      {"success, but the save fails", Strings{"Custom-A"}, true, {{"progress-done", "null"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the case before saved, so a mod found on disk afterwards comes from this launch.
    change([](Profile& p) {
      p.mods.clear();
      p.gameServer.reset();
    });
    forget_records();
    fs::remove(game / "winhttp.dll");
    h.sink->clear();
    fs::remove_all(tmp);
    if (c.save_fails) fs::create_directories(tmp);  // profile.json.tmp cannot be written
    LaunchSync sync = [&](AppState&, Profile& p) -> Result<Strings> {
      synced_mod(p);  // work the apply did before it answered
      return c.outcome;
    };
    auto launched = launch_game(h.state, id, sync);
    // Removed at once, since the folder would also make the next case's own save fail.
    fs::remove_all(tmp);

    EXPECT_EQ(launched.has_value(), c.starts);
    if (!launched) {
      EXPECT_EQ(launched.error().kind(), ErrorKind::Io);
    }
    const auto events = h.sink->events();
    ASSERT_EQ(events.size(), c.events.size());
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].name, c.events[i].name);
      EXPECT_EQ(events[i].payload, c.events[i].payload);
    }
    // Saved after a failed sync too: profile.json follows what the apply did to the folder.
    EXPECT_EQ(profile().mods.size(), c.save_fails ? 0u : 1u);
    if (c.starts) {
      // The game server that the sync brought is joined at once.
      const Strings args = started("steam").args;
      // In the case where both the sync and the save fail, profile.json has neither the mod nor
      // this server, yet the server is still joined: the arguments come from the profile in
      // memory.
      EXPECT_EQ(Strings(args.end() - 2, args.end()), (Strings{"+connect", "joined.example:2456"}));
    } else {
      EXPECT_FALSE(anything_started());
      // The save comes before the loader copy, so a launch stopped by it leaves the game folder as
      // it was.
      EXPECT_FALSE(fs::exists(game / "winhttp.dll"));
    }
  }
}

namespace {

// A follower at revision 1 with one mod, whose owner has published revision 2: the mod
// switched off, new settings and a game server.
struct LaunchSyncTest : LaunchTest {
  // Destroyed before the members of `LaunchTest`, `h` and its client among them, so the order of
  // destruction would stop the server first; `TearDown` swaps the client to avoid that.
  SyncFixture fx;
  const std::string code = "LAUNCH01";

  // The base runs first, as it creates the profile and the `id` and `dir` used here. The two
  // publishes make revisions 1 and 2 on the server, and the profile is then saved at revision 1,
  // which leaves exactly one revision to apply.
  void SetUp() override {
    LaunchTest::SetUp();
    h.state.client = HttpClient::create(fx.client_options()).value();
    fx.create("Shared", code);
    const json::Value one = {{"full_name", "O-One"}, {"version", "1.0.0"}};
    fx.publish(code, {{"name", "Shared"}, {"mods", json::Value::array({one})}}, ZipWriter().bytes());
    json::Value off = one;
    off["enabled"] = false;
    fx.publish(code,
               {{"name", "Shared"},
                {"mods", json::Value::array({off})},
                {"game_server", {{"address", "owner.example:2456"}, {"password", "pw"}}}},
               ZipWriter().add("mod.cfg", "owner").bytes());
    change([&](Profile& p) {
      p.sync = SyncLink{};
      p.sync->server = fx.server();
      p.sync->code = code;
      p.sync->role = SyncRole::Follower;
      p.sync->revision = 1;
      ModEntry m;
      m.fullName = "O-One";
      m.version = "1.0.0";
      p.mods = {m};
    });
    // The file carries its switched-on name, so applying revision 2 has something to rename.
    h.box.write(rel(dir / "BepInEx/plugins/O-One/One.dll"), "one");
  }
  // The client's pooled connections go before the server stops, so it need not wait for them.
  void TearDown() override { h.state.client = HttpClient::create(Harness::offline_options()).value(); }
};

}  // namespace

// Goes through the command, so the real sync step runs. Revision 2 must show in each place it
// touches: the recorded revision and switch, the renamed file, the config file, and the arguments
// of this same launch.
TEST_F(LaunchSyncTest, AFollowersLaunchAppliesTheOwnersRevisionFirst) {
  EXPECT_EQ(h.ok("launch_game", with_profile()), json::Value(nullptr));
  const Strings args = started("steam").args;
  EXPECT_EQ(Strings(args.end() - 4, args.end()), (Strings{"+connect", "owner.example:2456", "+password", "pw"}))
      << "the game server the sync brought is joined at once";
  const Profile p = profile();
  EXPECT_EQ(p.sync->revision, 2u);
  EXPECT_FALSE(p.mods.at(0).enabled);
  EXPECT_TRUE(fs::exists(dir / "BepInEx/plugins/O-One/One.dll.old"));
  EXPECT_EQ(h.box.read(rel(dir / "BepInEx/config/mod.cfg")), "owner");
  EXPECT_EQ(h.sink->names().back(), "progress-done");
  // A toast would mean a failed sync or a mod waiting for approval.
  for (const auto& e : h.sink->events()) EXPECT_NE(e.name, "toast") << e.payload;
}

TEST_F(LaunchSyncTest, AFailedSyncIsToldAndTheGameStillStarts) {
  // Only the config download fails. The mod list still arrives, so the apply has already switched
  // the mod off when it stops.
  fx.add_fault({.method = "GET", .path = "/api/profiles/" + code + "/config", .status = 500});
  EXPECT_EQ(h.ok("launch_game", with_profile()), json::Value(nullptr));
  const auto events = h.sink->events();
  // Guards the index `size() - 2` below, which would wrap round with fewer than two events.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].name, "toast");
  EXPECT_EQ(events[events.size() - 2].payload, R"("Sync failed: Server replied with code 500")");
  EXPECT_EQ(events.back().name, "progress-done");
  // Saved with what the apply did before it failed, at the old revision.
  const Profile p = profile();
  EXPECT_FALSE(p.mods.at(0).enabled);
  // The revision does not move although the mod was changed, so the record does not claim that
  // revision 2 was fully applied.
  EXPECT_EQ(p.sync->revision, 1u);
  EXPECT_FALSE(p.gameServer);
  EXPECT_EQ(started("steam").args.back(), target) << "no game server to join yet";
}

// The style is found by looking for the exact text `target_assembly` anywhere in the ini, not by
// parsing it: a mention in a comment line counts, and `Target_Assembly` does not. A missing ini,
// or a folder in its place, gives the older style. The answer changes with each rewrite, so it
// must not be cached.
TEST(LaunchArgs, DoorstopStyleIsReadAfreshFromTheProfilesIni) {
  Sandbox box;
  EXPECT_FALSE(doorstop_uses_target_assembly(box.root()));
  box.write("doorstop_config.ini", "enabled=true\n# target_assembly is the newer key\n");
  EXPECT_TRUE(doorstop_uses_target_assembly(box.root()));
  box.write("doorstop_config.ini", "Target_Assembly=x");
  EXPECT_FALSE(doorstop_uses_target_assembly(box.root()));
  fs::remove(box / "doorstop_config.ini");
  fs::create_directories(box / "doorstop_config.ini");
  EXPECT_FALSE(doorstop_uses_target_assembly(box.root()));
}
