// The program killed at any step of a change to a profile's mods (an install, an update, an
// uninstall, a sync apply, a join, an r2modman import): once the next holder of the profile
// lock has settled what it left, the files and profile.json agree, and nothing half made is
// left. Each command runs in a child process, killed at its k-th crash point for k = 0, 1, ...
// until it runs to its end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <set>

#include "core/crash_point.hpp"
#include "core/util.hpp"
#include "install/staging.hpp"
#include "lib/app.hpp"
#include "support/child.hpp"
#include "support/package_site.hpp"
#include "support/sync_fixture.hpp"
#include "sync/r2_code.hpp"

using namespace tovik;
using namespace tovik::test;

namespace {

using Strings = std::vector<std::string>;

// The crash point the child is killed at: the `kill_at`-th, or the first named `kill_named`.
size_t kill_at = 0;
size_t points_seen = 0;
std::string_view kill_named;
void kill_at_point(std::string_view point) {
  if (kill_named.empty() ? points_seen++ == kill_at : point == kill_named) ::raise(SIGKILL);
}

// What one file holds, or "<missing>".
std::string content(const fs::path& file) {
  auto text = read_file(file);
  return text ? *text : "<missing>";
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.insert(it->path().filename());
  return out;
}

// Each profile's files are those of the mods its profile.json lists, at the recorded version
// and switch (a package "O-N" at version V is N.dll holding "N V", the pack a winhttp.dll
// holding "loader V"), no mod folder is unlisted, and nothing half made is left: no staging
// folder, no profile being made, no folder that is no profile.
void expect_in_agreement(const fs::path& data) {
  for (const std::string& id : names_in(data / "profiles")) {
    SCOPED_TRACE("profile folder " + id);
    const fs::path dir = data / "profiles" / id;
    auto p = load_profile(data, id);
    ASSERT_TRUE(p) << "a folder that is no profile";
    std::set<std::string> unlisted = names_in(dir / "BepInEx/plugins");
    bool pack = false;
    for (const ModEntry& m : p->mods) {
      if (m.fullName == kBepInExPack) {
        pack = true;
        EXPECT_EQ(content(dir / "winhttp.dll"), "loader " + m.version);
        continue;
      }
      const std::string name = m.fullName.substr(m.fullName.find('-') + 1);
      const std::string file = name + (m.enabled ? ".dll" : ".dll.old");
      EXPECT_EQ(names_in(dir / "BepInEx/plugins" / m.fullName), std::set<std::string>{file}) << m.fullName;
      EXPECT_EQ(content(dir / "BepInEx/plugins" / m.fullName / file), name + " " + m.version);
      EXPECT_TRUE(unlisted.erase(m.fullName)) << m.fullName << " is listed twice";
    }
    EXPECT_TRUE(unlisted.empty()) << "mod folders not in profile.json: " << *unlisted.begin();
    EXPECT_EQ(fs::exists(dir / "winhttp.dll"), pack);
    std::set<std::string> root = names_in(dir);
    for (const char* known : {"profile.json", "BepInEx", "winhttp.dll"}) root.erase(known);
    EXPECT_TRUE(root.empty()) << "left in the profile: " << *root.begin();
  }
}

// The mods of the only profile, as `PackageSite::summary` writes them.
Strings mods_of_only_profile(const fs::path& data) {
  const std::set<std::string> ids = names_in(data / "profiles");
  if (ids.size() != 1) return {"<" + std::to_string(ids.size()) + " profiles>"};
  return PackageSite::summary(load_profile(data, *ids.begin()).value());
}

struct KillTest : ::testing::Test {
  LanguageScope english{true};
  SyncFixture fx;  // outlives the clients, so their connections close before the server stops
  PackageSite ps;
  Harness& h = ps.h;
  const std::string code = "KILLED01";

  void SetUp() override {
    h.state.client = HttpClient::create(options()).value();
    ps.add("denikson", "BepInExPack_Valheim", {Ver("5.4.0")});
    ps.add("O", "A", {Ver("2.0.0", {"O-B-1.0.0"}), Ver("1.0.0")});
    ps.add("O", "B", {Ver("2.0.0"), Ver("1.0.0")});
    ps.add("O", "C", {Ver("1.0.0")});
    ps.add("O", "D", {Ver("1.0.0")});
    ps.publish();
    fx.create("Shared", code);
  }
  HttpOptions options() const { return fx.client_options(ps.site.client_options()); }

  static json::Value wire(const std::string& name, const std::string& version = "1.0.0", bool enabled = true) {
    return json::Value{{"full_name", name}, {"version", version}, {"enabled", enabled}};
  }
  void publish(std::vector<json::Value> mods) {
    fx.publish(code, {{"name", "Shared"}, {"mods", json::Value(mods)}, {"push_config", false}},
               ZipWriter().add("mod.cfg", "owner " + std::to_string(mods.size())).bytes());
  }
  void install(const std::string& name, const std::string& version) {
    h.ok("install_package", json::compact(json::Value{{"profileId", ps.id}, {"fullName", name}, {"version", version}}));
  }
  std::string join_args() const { return json::compact(json::Value{{"server", fx.server()}, {"code", code}}); }
  // Starts the program on the data folder `data`.
  void restart(const fs::path& data) const {
    App app;
    SetupOptions start;
    start.folders = {data, h.box / "older"};
    start.http = options();
    ASSERT_TRUE(setup_app(app, start));
  }
};

struct Operation {
  const char* what;
  std::function<void(KillTest&)> start;  // makes the data folder the command starts from
  std::string command;
  std::function<std::string(KillTest&)> args;
  Strings finished;  // the mods once the command has run to its end
};

const std::vector<Operation> kOperations = {
    {"a first install: the pack, a dependency and the mod",
     [](KillTest& t) { t.ps.save(); },
     "install_package",
     [](KillTest& t) { return json::compact(json::Value{{"profileId", t.ps.id}, {"fullName", "O-A"}}); },
     {"denikson-BepInExPack_Valheim@5.4.0", "O-A@2.0.0", "O-B@1.0.0"}},
    {"an update of two mods",
     [](KillTest& t) {
       t.ps.save();
       t.install("O-A", "1.0.0");
       t.install("O-B", "1.0.0");
     },
     "update_mods",
     [](KillTest& t) { return json::compact(json::Value{{"profileId", t.ps.id}, {"names", nullptr}}); },
     {"denikson-BepInExPack_Valheim@5.4.0", "O-A@2.0.0", "O-B@2.0.0"}},
    {"an uninstall",
     [](KillTest& t) {
       t.ps.save();
       t.install("O-A", "1.0.0");
       t.install("O-C", "1.0.0");
     },
     "uninstall_mod",
     [](KillTest& t) { return json::compact(json::Value{{"profileId", t.ps.id}, {"fullName", "O-A"}}); },
     {"denikson-BepInExPack_Valheim@5.4.0", "O-C@1.0.0"}},
    {"a sync apply that installs, updates, removes and switches off",
     [](KillTest& t) {
       t.publish({t.wire("denikson-BepInExPack_Valheim", "5.4.0"), t.wire("O-A", "1.0.0"), t.wire("O-B"), t.wire("O-C")});
       t.h.ok("sync_join", t.join_args());
       t.publish(
           {t.wire("denikson-BepInExPack_Valheim", "5.4.0"), t.wire("O-A", "2.0.0"), t.wire("O-B", "1.0.0", false),
            t.wire("O-D")});
     },
     "sync_apply",
     [](KillTest& t) {
       const std::string id = t.h.ok("list_profiles")[0]["id"].get<std::string>();
       return json::compact(json::Value{{"profileId", id}, {"approveCustom", false}});
     },
     {"denikson-BepInExPack_Valheim@5.4.0", "O-A@2.0.0", "O-B@1.0.0-off", "O-D@1.0.0"}},
    {"a join",
     [](KillTest& t) {
       t.publish({t.wire("denikson-BepInExPack_Valheim", "5.4.0"), t.wire("O-A", "1.0.0"), t.wire("O-B", "1.0.0", false)});
     },
     "sync_join", [](KillTest& t) { return t.join_args(); },
     {"denikson-BepInExPack_Valheim@5.4.0", "O-A@1.0.0", "O-B@1.0.0-off"}},
    {"an r2modman import",
     [](KillTest& t) {
       const std::string yaml =
           write_r2_export(R2Export{"Imported",
                                    {R2Mod{"denikson-BepInExPack_Valheim", {5, 4, 0}, true},
                                     R2Mod{"O-A", {1, 0, 0}, true}, R2Mod{"O-C", {1, 0, 0}, true}}})
               .value();
       t.ps.site.put_legacy_profile(
           "key", "#r2modman\n" + base64_encode(
                                      ZipWriter().add("export.r2x", yaml).add("config/c.cfg", "from the code").bytes()));
     },
     "r2_import_code", [](KillTest&) { return std::string(R"({"code":"key"})"); },
     {"denikson-BepInExPack_Valheim@5.4.0", "O-A@1.0.0", "O-C@1.0.0"}},
};

}  // namespace

TEST_F(KillTest, EveryKillLeavesTheFilesAndTheRecordInAgreement) {
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.what);
    fs::remove_all(h.data_dir() / "profiles");
    op.start(*this);
    const std::string args = op.args(*this);
    const fs::path start = h.data_dir();
    const bool makes_profile = op.command == "sync_join" || op.command == "r2_import_code";
    size_t kills = 0;
    size_t done_before = 0;  // how many of the finished mods a kill at an earlier point left
    for (size_t k = 0;; ++k) {
      ASSERT_LT(k, 200u) << "never ran to its end";
      const fs::path data = h.box / ("run-" + std::to_string(k));
      fs::remove_all(data);
      fs::copy(start, data, fs::copy_options::recursive);
      const ChildEnd end = run_in_child([&] {
        ProgramCopy copy(data, options());
        kill_at = k;
        points_seen = 0;
        set_crash_point_hook(kill_at_point);
        return copy.call(op.command, args);
      });
      SCOPED_TRACE("killed at crash point " + std::to_string(k));
      // Nothing half made is listed, even before anyone has settled it.
      if (makes_profile && end.killed) {
        EXPECT_TRUE(list_profiles(data).value().empty());
      }
      // The next start, or the next copy of the program to take the profile lock.
      if (k % 2 == 0) {
        restart(data);
      } else {
        ProgramCopy next(data, options());
        std::lock_guard lock(next.state.profile_lock);
      }
      expect_in_agreement(data);
      // What was finished before the kill stays: a later kill never leaves less.
      const Strings mods = mods_of_only_profile(data);
      const size_t done = std::count_if(op.finished.begin(), op.finished.end(), [&](const std::string& m) {
        return std::find(mods.begin(), mods.end(), m) != mods.end();
      });
      EXPECT_GE(done, done_before);
      done_before = done;
      if (!end.killed) {
        EXPECT_EQ(end.said, "ok");
        EXPECT_EQ(mods, op.finished);
        if (op.command == "sync_join") {
          const auto ids = names_in(data / "profiles");
          EXPECT_EQ(load_profile(data, *ids.begin()).value().sync.value().code, code);
        }
        break;
      }
      ++kills;
      // A join or an import is whole or not there.
      if (makes_profile) {
        EXPECT_TRUE(names_in(data / "profiles").empty());
      }
      fs::remove_all(data);
    }
    EXPECT_GE(kills, 5u);
  }
}

// A copy killed in the middle of an update leaves its journal; another copy, running all the
// while, then updates the same mod. The killed copy's journal is settled by the other copy
// before its update, so the killed copy's next start finds nothing left to undo: the later
// update stays whole.
TEST_F(KillTest, AStaleJournalIsNeverReplayedOverLaterWork) {
  ps.save();
  install("O-A", "1.0.0");
  const std::string update = json::compact(json::Value{{"profileId", ps.id}, {"names", Strings{"O-A"}}});
  const ChildEnd end = run_in_child([&] {
    ProgramCopy copy(h.data_dir(), options());
    kill_named = "stage moved";
    set_crash_point_hook(kill_at_point);
    return copy.call("update_mods", update);
  });
  ASSERT_TRUE(end.killed) << end.said;
  ASSERT_EQ(content(ps.dir() / "BepInEx/plugins/O-A/A.dll"), "A 2.0.0") << "killed with its moves made";

  ProgramCopy other(h.data_dir(), options());
  EXPECT_EQ(other.call("update_mods", update), "ok");

  restart(h.data_dir());
  expect_in_agreement(h.data_dir());
  EXPECT_EQ(mods_of_only_profile(h.data_dir()), (Strings{"denikson-BepInExPack_Valheim@5.4.0", "O-A@2.0.0"}));
}
