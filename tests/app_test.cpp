// Start-up: the data-folder migration, the folder copy, the run key, and the program as a
// new user starts it (its options, a taken port, no display, a data folder it cannot use).
#include "lib/app.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "core/confined.hpp"
#include "core/crash_point.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/util.hpp"
#include "install/config_snapshot.hpp"
#include "install/custom_mods.hpp"
#include "install/zip_reader.hpp"
#include "profile/profile.hpp"
#include "profile/secrets.hpp"
#include "shell/serve_http.hpp"
#include "support/child.hpp"
#include "support/sandbox.hpp"
#include "support/thunderstore_fixture.hpp"
#include "support/zip_writer.hpp"
#include "sync/r2_code.hpp"
#include "updater/updater.hpp"

namespace tovik {
namespace {

using test::Sandbox;
namespace fs = std::filesystem;

struct Setup : ::testing::Test {
  Sandbox box;
  App app;
  SetupOptions options;
  Setup() {
    app.context = build_app_context(embedded_assets());
    options.folders = {box / "share/Tovik", box / "share/app.tovik.modmanager"};
  }
  fs::path data() const { return options.folders.data_dir; }
  fs::path older() const { return options.folders.older_dir; }

  // Starts the program once more on the same folders.
  bool restart() {
    App again;
    again.context = build_app_context(embedded_assets());
    return setup_app(again, options).has_value();
  }
  // Another copy of the program, started on the same folders.
  void start_copy(std::optional<App>& copy) const {
    copy.emplace();
    copy->context = build_app_context(embedded_assets());
    ASSERT_TRUE(setup_app(*copy, options));
  }
  std::vector<std::string> profile_folders() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data() / "profiles")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A profile without mods, saved in the data folder.
  Profile saved_profile(const std::string& id) const {
    Profile p;
    p.id = id;
    p.name = "P";
    p.createdAt = "2025-01-01T00:00:00+00:00";
    EXPECT_TRUE(save_profile(data(), p));
    return p;
  }
  Reply call(const std::string& name, const std::string& args) {
    std::promise<Reply> answered;
    auto answer = answered.get_future();
    app.dispatcher->dispatch_command(name, args, [&](Reply r) { answered.set_value(std::move(r)); });
    return answer.get();
  }
};

// Makes a file immutable while it lives, as a file in use is on Windows: it cannot be removed.
// Held open, so the flag is cleared wherever the file has been moved meanwhile.
class Immutable {
 public:
  explicit Immutable(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) { set_ = change(true); }
  ~Immutable() {
    if (set_) change(false);
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] bool set() const { return set_; }

 private:
  bool change(bool on) const {
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    return ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  int fd_;
  bool set_ = false;
};

TEST_F(Setup, FirstStartCreatesDataAndCacheFolders) {
  ASSERT_TRUE(setup_app(app, options));
  EXPECT_TRUE(fs::is_directory(data() / "cache"));
  EXPECT_FALSE(fs::exists(older()));
  ASSERT_TRUE(app.state && app.pending && app.dispatcher);
  EXPECT_EQ(app.state->data_dir, data());
  EXPECT_EQ(app.state->client->options().user_agent, "Tovik/0.2.3");
  EXPECT_EQ(app.state->client->options().connect_timeout, std::chrono::seconds(15));
}

// What a killed install or download left: the staging folders in the profiles and the half
// downloads in the cache go at the next start; everything else stays.
TEST_F(Setup, StartRemovesWhatAKilledInstallOrDownloadLeft) {
  box.write("share/Tovik/profiles/abcdef123456/profile.json", R"({"id":"abcdef123456"})");
  box.write("share/Tovik/profiles/abcdef123456/BepInEx/plugins/Own-A/A.dll", "A");
  box.write("share/Tovik/profiles/abcdef123456/.staging-0123456789abcdef/new/BepInEx/plugins/Own-B/B.dll", "half");
  box.write("share/Tovik/profiles/abcdef123456/.staging-0123456789abcdef/.tovik-stage", "");
  box.write("share/Tovik/cache/index-valheim.json", "[]");
  box.write("share/Tovik/cache/index-valheim.json.part", "[{\"name\"");
  box.write("share/Tovik/cache/packages/Own-A-1.0.0.zip", "archive");
  box.write("share/Tovik/cache/packages/Own-B-1.0.0.part", "half an archive");
  ASSERT_TRUE(setup_app(app, options));
  std::set<std::string> left;
  for (auto& item : fs::recursive_directory_iterator(data()))
    if (!item.is_directory()) left.insert(item.path().lexically_relative(data()).generic_string());
  EXPECT_EQ(left, (std::set<std::string>{"profiles.lock", "profiles/abcdef123456/profile.json",
                                         "profiles/abcdef123456/BepInEx/plugins/Own-A/A.dll",
                                         "cache/index-valheim.json", "cache/packages/Own-A-1.0.0.zip"}));
  EXPECT_FALSE(fs::exists(data() / "profiles/abcdef123456/.staging-0123456789abcdef"));
}

TEST_F(Setup, LanguageComesFromTheSettingsFile) {
  struct Case {
    const char* file;
    bool english;
  };
  for (const Case& c : {Case{R"({"language":"en"})", true}, Case{R"({"language":"EN"})", false},
                        Case{R"({"language":"en-GB"})", false}, Case{R"({"language":null})", false},
                        Case{"{}", false}, Case{"not json", false}}) {
    test::LanguageScope scope(!c.english);
    box.write("share/Tovik/settings.json", c.file);
    App fresh;
    fresh.context = build_app_context(embedded_assets());
    ASSERT_TRUE(setup_app(fresh, options));
    EXPECT_EQ(english(), c.english) << c.file;
  }
}

TEST_F(Setup, OlderFolderIsMovedByRename) {
  box.write("share/app.tovik.modmanager/settings.json", "{}");
  box.write("share/app.tovik.modmanager/profiles/abc/profile.json", "{\"id\":\"abc\"}");
  ASSERT_TRUE(setup_app(app, options));
  EXPECT_FALSE(fs::exists(older()));
  EXPECT_EQ(box.read("share/Tovik/profiles/abc/profile.json"), "{\"id\":\"abc\"}");
  EXPECT_TRUE(fs::is_directory(data() / "cache"));
}

TEST_F(Setup, FailedRenameCopiesAndKeepsTheOlderFolder) {
  box.write("share/app.tovik.modmanager/settings.json", "{\"a\":1}");
  box.write("share/app.tovik.modmanager/profiles/abc/BepInEx/plugins/x.dll", "dll");
  options.rename = [](const fs::path&, const fs::path&, std::error_code& ec) {
    ec = std::make_error_code(std::errc::cross_device_link);
  };
  ASSERT_TRUE(setup_app(app, options));
  EXPECT_EQ(box.read("share/Tovik/settings.json"), "{\"a\":1}");
  EXPECT_EQ(box.read("share/Tovik/profiles/abc/BepInEx/plugins/x.dll"), "dll");
  EXPECT_EQ(box.read("share/app.tovik.modmanager/settings.json"), "{\"a\":1}");
}

TEST_F(Setup, BothFoldersPresentMovesNothing) {
  box.write("share/app.tovik.modmanager/settings.json", "old");
  box.write("share/Tovik/settings.json", "new");
  ASSERT_TRUE(setup_app(app, options));
  EXPECT_EQ(box.read("share/Tovik/settings.json"), "new");
  EXPECT_EQ(box.read("share/app.tovik.modmanager/settings.json"), "old");
  EXPECT_FALSE(fs::exists(data() / "profiles"));
}

TEST_F(Setup, DataFolderThatIsAFileIsNamedWithWhatIsWrong) {
  box.write("share/Tovik", "not a folder");
  auto r = setup_app(app, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "cannot create the data folder " + data().string() + ": " + data().string() +
                                    " is a file, not a folder");
  EXPECT_EQ(app.state, nullptr);
}

TEST_F(Setup, FailedCopyStopsTheHookWithTheFileSystemText) {
  box.write("share/app.tovik.modmanager/settings.json", "{}");
  // A file where the data folder's parent should be: nothing can be created below it.
  box.write("blocked", "");
  options.folders.data_dir = box / "blocked/Tovik";
  options.rename = [](const fs::path&, const fs::path&, std::error_code& ec) {
    ec = std::make_error_code(std::errc::cross_device_link);
  };
  auto r = setup_app(app, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(r.error().detail().starts_with("cannot copy the older data folder " + older().string() + " into " +
                                             data().string() + ": "))
      << r.error().detail();
  EXPECT_NE(r.error().detail().find("Not a directory"), std::string::npos) << r.error().detail();
  EXPECT_EQ(app.state, nullptr);
}

// What kills left, the next start removes by the exact names the program gives: a deletion's
// or a creation's folder (named by an id of the shape the program draws) and temporary files
// wherever the program writes them. Every other name stays, however close, and so do the
// user's own folders (those whose profile.json does not load included), links, and whatever
// a link leads to.
TEST_F(Setup, TheNextStartRemovesWhatKillsLeftAndNothingElse) {
  const std::string id = "abcdef123456", hex = "0123456789abcdef", sha(64, 'a');
  const std::string config = "share/Tovik/profiles/" + id + "/BepInEx/config/";
  box.write("share/Tovik/settings.json", json::compact(json::Value{{"gameDir", path_text(box / "game")}}));
  box.write("share/Tovik/profiles/" + id + "/profile.json", "{}");
  box.write("share/Tovik/profiles/keep/profile.json", R"({"id":"keep","name":"n","createdAt":"t"})");
  box.write("share/Tovik/profiles/edited/profile.json", "{ edited by hand");
  struct Case {
    std::string path;  // a folder when it ends in "/"
    bool removed;
  };
  const std::vector<Case> cases = {
      // A deletion killed while it removed the folder it had moved aside; creations killed
      // while they wrote the first profile.json, and right after they made the folder.
      {"share/Tovik/profiles/0123456789ab.deleting/BepInEx/plugins/c.dll", true},
      {"share/Tovik/profiles/0a1b2c3d4e5f/profile.json.tmp", true},
      {"share/Tovik/profiles/9f8e7d6c5b4a/", true},
      // Saves, downloads, copies and unpackings killed while they wrote.
      {"share/Tovik/profiles/keep/profile.json.tmp", true},
      {"share/Tovik/profiles/Mine/profile.json.tmp", true},
      {"share/Tovik/profiles/abcdef12345g/profile.json.tmp", true},  // its folder is no draw's: it stays
      {"share/Tovik/settings.json.tmp", true},
      {"share/Tovik/cache/index-valheim.json.part", true},
      {"share/Tovik/cache/packages/Own-B-1.0.0.part", true},
      {"share/Tovik/cache/packages/Own-B-1.0.0-beta.part", true},
      {"share/Tovik/cache/custom/" + sha + ".dll.tmp", true},
      {"share/Tovik/cache/custom/" + sha + ".zip.part", true},
      {config + ".tovik-" + hex + ".part", true},
      {config + "Mod/deeper/.tovik-" + hex + ".part", true},
      {"share/Tovik/profiles/Mine/BepInEx/config/.tovik-" + hex + ".part", true},
      {"game/winhttp.dll.tmp", true},
      {"game/doorstop_config.ini.tmp", true},
      // The user's.
      {"share/Tovik/profiles/Backup/", false},
      {"share/Tovik/profiles/notes.deleting/mine.txt", false},
      {"share/Tovik/profiles/Mine.deleting/mine.txt", false},
      {"share/Tovik/profiles/abcdef1234567.deleting/mine.txt", false},
      {"share/Tovik/profiles/ABCDEF123456/", false},
      {"share/Tovik/profiles/abcdef12345/", false},
      {"share/Tovik/profiles/edited/BepInEx/plugins/a.dll", false},
      {"share/Tovik/profiles/unlisted/BepInEx/plugins/b.dll", false},
      {"share/Tovik/profiles/" + id + "/notes/profile.json.tmp", false},
      {"share/Tovik/profiles/" + id + "/notes.tmp", false},
      {"share/Tovik/profiles/not a profile/BepInEx/config/.tovik-" + hex + ".part", false},
      {"share/Tovik/notes.tmp", false},
      {"share/Tovik/settings.json.bak", false},
      {"share/Tovik/cache/notes.part", false},
      {"share/Tovik/cache/packages/notes.part", false},
      {"share/Tovik/cache/packages/Own-B-1.0.0.zip", false},
      {"share/Tovik/cache/custom/" + sha + ".dll", false},
      {"share/Tovik/cache/custom/" + std::string(64, 'A') + ".dll.tmp", false},
      {"share/Tovik/cache/custom/" + sha + ".txt.tmp", false},
      {"share/Tovik/cache/custom/notes.tmp", false},
      {config + ".tovik-0123456789ABCDEF.part", false},
      {config + ".tovik-0123.part", false},
      {config + "Mod.cfg.tmp", false},
      {config + ".tovik-fedcba9876543210.part/", false},
      {"share/Tovik/profiles/" + id + "/BepInEx/plugins/Own-A/.tovik-" + hex + ".part", false},
      {"game/valheim.exe.tmp", false},
      {"outside/only/profile.json.tmp", false},
      {"outside/only/BepInEx/config/.tovik-" + hex + ".part", false},
  };
  for (const Case& c : cases) {
    if (c.path.ends_with("/"))
      fs::create_directories(box / c.path);
    else
      box.write(c.path, "x");
  }
  // Links under names the program gives: a profile folder's and a temporary's.
  fs::create_directory_symlink(box / "outside/only", data() / "profiles/fedcba654321");
  fs::create_symlink(box / "outside/only/profile.json.tmp", data() / "cache/custom" / (sha + ".zip.tmp"));

  ASSERT_TRUE(setup_app(app, options));
  for (const Case& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(box / c.path)), !c.removed) << c.path;
  EXPECT_EQ(profile_folders(),
            (std::vector<std::string>{"ABCDEF123456", "Backup", "Mine", "Mine.deleting", "abcdef12345", "abcdef123456",
                                      "abcdef1234567.deleting", "abcdef12345g", "edited", "fedcba654321", "keep",
                                      "not a profile", "notes.deleting", "unlisted"}));
  EXPECT_TRUE(fs::is_symlink(data() / "cache/custom" / (sha + ".zip.tmp")));
  EXPECT_EQ(box.read("share/Tovik/profiles/edited/profile.json"), "{ edited by hand");
}

// A custom mod's add killed while it writes the cache copy, at its first, a middle and its
// last byte: the copy's temporary file stays behind until the next start, and nothing
// else of the add is left.
TEST_F(Setup, ACustomAddKilledWhileWritingItsCopyLeavesNothingAfterTheNextStart) {
  ASSERT_TRUE(setup_app(app, options));
  const Profile p = saved_profile("abcdef123456");
  const auto before = test::tree_below(data());
  const std::string content(300'000, 'd');
  const fs::path dll = box.write("mods/Big.dll", content);
  const fs::path tmp = data() / "cache/custom" / (sha256_hex(content) + ".dll.tmp");
  for (const uint64_t at : {uint64_t{0}, uint64_t{150'000}, content.size() - 1}) {
    SCOPED_TRACE(at);
    const test::ChildEnd end = test::run_in_child([&] {
      test::kill_at_file_size(at);
      auto added = add_custom_mod(*app.state, p.id, dll.native(), "");
      return added ? std::string("added") : added.error().text();
    });
    ASSERT_TRUE(end.killed) << end.said;
    ASSERT_EQ(fs::file_size(tmp), at) << "killed while it wrote the copy";
    ASSERT_TRUE(restart());
    auto after = test::tree_below(data());
    after.erase("cache/custom");  // the folder the add made
    EXPECT_EQ(after, before);
  }
}

// An unpacking of config files (a sync apply, a code import) killed in the middle of a file:
// an export made before the next start carries none of the temporary file it left, and the
// next start removes it; the files written before the kill stay.
TEST_F(Setup, AConfigUnpackKilledMidFileIsNeitherExportedNorKept) {
  test::ThunderstoreFixture site;
  options.http = site.client_options();
  ASSERT_TRUE(setup_app(app, options));
  const Profile p = saved_profile("abcdef123456");
  const fs::path profile = data() / "profiles" / p.id;
  box.write("share/Tovik/profiles/" + p.id + "/BepInEx/config/user.cfg", "mine");
  const std::string big(200'000, 'c');
  const std::string archive = test::ZipWriter().add("a.cfg", "a").add("sub/big.cfg", big).bytes();
  using Files = std::map<std::string, std::string>;
  struct Case {
    uint64_t at;  // the kill: the first write past this size
    std::vector<std::string> exported;
    Files left;
  };
  const std::vector<std::string> both{"export.r2x", "BepInEx/config/a.cfg", "BepInEx/config/user.cfg"};
  const Files written{{"a.cfg", "a"}, {"sub", "<folder>"}, {"user.cfg", "mine"}};
  const Case cases[] = {
      {0, {"export.r2x", "BepInEx/config/user.cfg"}, {{"user.cfg", "mine"}}},  // in a.cfg
      {1, both, written},                                                      // in big.cfg from here on
      {100'000, both, written},
      {big.size() - 1, both, written},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    const test::ChildEnd end = test::run_in_child([&] {
      std::lock_guard held(app.state->profile_lock);  // as an apply or an import holds it
      test::kill_at_file_size(c.at);
      auto unpacked = unpack_config_zip(profile, archive, {}, true);
      return unpacked ? std::to_string(*unpacked) : unpacked.error().text();
    });
    ASSERT_TRUE(end.killed) << end.said;
    ASSERT_EQ(test::files_ending_in(profile, {".part"}).size(), 1u) << "killed while it wrote a file";

    Reply exported = call("r2_export_code", R"({"profileId":"abcdef123456"})");
    ASSERT_TRUE(exported.ok) << exported.json;
    auto code = parse_r2_code(*site.legacy_profile(json::parse(exported.json)->get<std::string>()));
    ASSERT_TRUE(code);
    auto zip = ZipArchive::open_bytes(code->archive);
    ASSERT_TRUE(zip);
    std::vector<std::string> names;
    for (uint64_t i = 0; i < zip->size(); ++i) names.push_back(zip->name(i).value());
    EXPECT_EQ(names, c.exported);

    ASSERT_TRUE(restart());
    EXPECT_EQ(test::tree_below(profile / "BepInEx/config"), c.left);
  }
  // The client's open connection goes before the server it is open to.
  app.dispatcher.reset();
  app.state.reset();
}

// Another copy of the program that is changing profiles may be making one right now: its
// folder stays until a start that finds no other copy at work.
TEST_F(Setup, LeftoversStayWhileAnotherCopyChangesProfiles) {
  box.write("share/Tovik/profiles/0a1b2c3d4e5f/profile.json.tmp", "{");
  const fs::path part = box.write("share/Tovik/profiles/abcdef123456/BepInEx/config/.tovik-0123456789abcdef.part", "");
  AppState other;
  other.data_dir = data();
  {
    std::lock_guard held(other.profile_lock);
    ASSERT_TRUE(setup_app(app, options));
    EXPECT_TRUE(fs::exists(data() / "profiles/0a1b2c3d4e5f/profile.json.tmp"));
    EXPECT_TRUE(fs::exists(part)) << "another copy may be unpacking into it";
  }
  ASSERT_TRUE(restart());
  EXPECT_EQ(profile_folders(), std::vector<std::string>{"abcdef123456"});
  EXPECT_FALSE(fs::exists(part));
}

// The names in `folder` that `run`, in a child process, adds to it.
std::vector<std::string> added_by(const fs::path& folder, const std::function<void()>& run) {
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename());
    return out;
  };
  const auto before = names();
  (void)test::run_in_child([&] {
    run();
    return std::string();
  });
  std::vector<std::string> added;
  for (const std::string& n : names())
    if (!before.contains(n)) added.push_back(n);
  return added;
}

// A running copy of this program (a forked one) and a running other program, while they live.
struct Running {
  Running() {
    copy = ::fork();
    if (copy == 0) {
      ::pause();
      ::_exit(0);
    }
    ProcessSpec sleep;
    sleep.program = "/bin/sleep";
    sleep.args = {"60"};
    other = start_process(sleep).value_or(-1);
  }
  ~Running() {
    ::kill(other, SIGKILL);  // reaped by the starter
    ::kill(copy, SIGKILL);
    ::waitpid(copy, nullptr, 0);
  }
  pid_t copy = -1, other = -1;
};

// What an item under `folder` should be after a start.
struct Leftover {
  std::string name;
  bool removed;
};

// A first making of the secret key killed while it wrote the key leaves its temporary beside
// the key file, and the next start removes it by its exact name; so too one whose pid another
// program has taken since. Not one that another copy may still be writing: under a running
// copy's pid, or held by its writer (an older build of the program, whose file differs).
TEST_F(Setup, TheNextStartRemovesTheTemporaryOfAKilledKeyMaking) {
  const fs::path folder = box / "config/tovik";
  ASSERT_EQ(secrets::key_file(), folder / "secrets.key");
  fs::create_directories(folder);
  const auto killed = added_by(folder, [] {
    test::kill_at_file_size(16);
    (void)secrets::protect("pw", "password");
  });
  ASSERT_EQ(killed.size(), 1u);
  ASSERT_TRUE(killed[0].starts_with("secrets.key.new")) << killed[0];
  EXPECT_EQ(fs::file_size(folder / killed[0]), 16u) << "killed while it wrote the key";

  const Running running;
  ASSERT_GT(running.other, 0);
  const std::string none = std::to_string(INT_MAX);  // no process has it
  const std::vector<Leftover> cases = {
      {killed[0], true},
      {"secrets.key.new" + std::to_string(running.other), true},
      {"secrets.key.new" + std::to_string(running.copy), false},
      {"secrets.key.new" + std::to_string(INT_MAX - 1), false},  // held
      {"secrets.key.new", false},
      {"secrets.key.newer", false},
      {"secrets.key.new0" + none, false},
      {"secrets.key.new" + none + ".bak", false},
      {"secrets.key.new" + none + "/", false},
      {"other.key.new" + std::to_string(INT_MAX - 2), false},
  };
  for (const Leftover& c : cases) {
    if (c.name.ends_with("/"))
      fs::create_directories(folder / c.name);
    else if (!fs::exists(folder / c.name))
      box.write("config/tovik/" + c.name, "key");
  }
  const UniqueFd writing(::open((folder / cases[3].name).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(writing.get(), LOCK_EX), 0);

  ASSERT_TRUE(setup_app(app, options));
  for (const Leftover& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.removed) << c.name;
}

// Points the system's temporary folder (TMPDIR) at `dir` while it lives.
class TempFolder {
 public:
  explicit TempFolder(const fs::path& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    fs::create_directories(dir);
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TempFolder() {
    if (old_)
      ::setenv("TMPDIR", old_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

// A self-update killed while it wrote the installer leaves its folder in the system's
// temporary folder, and the next start removes it by its exact name. Not one that another
// copy is still filling (it holds the folder), nor one whose installer was started: it may
// still be running from there.
TEST_F(Setup, TheNextStartRemovesTheFolderOfAKilledUpdate) {
  const fs::path tmp = box / "tmp";
  const TempFolder in_box(tmp);
  updater::Release release;
  release.url = "https://updates.tovik.test/pkg/Tovik_0.3.0_x64-setup.exe";
  const auto killed = added_by(tmp, [&] {
    test::kill_at_file_size(50'000);
    (void)updater::install_and_exit(release, std::string(100'000, 'i'));
  });
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(fs::file_size(tmp / killed[0] / "Tovik_0.3.0_x64-setup.exe"), 50'000u) << "killed while it wrote";
  const auto started = added_by(tmp, [&] { (void)updater::install_and_exit(release, "#!/bin/sh\n"); });
  ASSERT_EQ(started.size(), 1u);

  const std::vector<Leftover> cases = {
      {killed[0], true},
      {"tovik-update-Empty1/", true},  // killed right after it was made
      {started[0], false},
      {"tovik-update-Held01/", false},
      {"tovik-update-abc12/", false},
      {"tovik-update-abc1234/", false},
      {"tovik-update-ab_de1/", false},
      {"tovik-update-File01", false},
      {"Tovik-update-abcdef/", false},
  };
  for (const Leftover& c : cases) {
    if (c.name.ends_with("/"))
      fs::create_directories(tmp / c.name);
    else if (!fs::exists(tmp / c.name))
      box.write("tmp/" + c.name, "mine");
  }
  // A link under an update's name is no update's folder, nor is what it leads to.
  box.write("outside/mine.txt", "mine");
  fs::create_directory_symlink(box / "outside", tmp / "tovik-update-Link01");
  const UniqueFd filling(::open((tmp / "tovik-update-Held01").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(filling.get(), LOCK_EX), 0);

  ASSERT_TRUE(setup_app(app, options));
  for (const Leftover& c : cases) EXPECT_EQ(fs::exists(tmp / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_symlink(tmp / "tovik-update-Link01"));
  EXPECT_EQ(box.read("outside/mine.txt"), "mine");
}

namespace {

// What a run cut short may leave: a temporary of a write outside the profile lock, one of an
// unpacking under it, and a change's staging folder.
const std::vector<std::string> kCutShort = {
    "share/Tovik/settings.json.tmp",
    "share/Tovik/profiles/abcdef123456/BepInEx/config/Mod/.tovik-0123456789abcdef.part",
    "share/Tovik/profiles/abcdef123456/.staging-0123456789abcdef/.tovik-stage",
};

// A copy of the program in a process of its own, started on the data folder (and holding the
// profile lock, with `holding`), then killed.
void killed_copy(const SetupOptions& options, bool holding) {
  const test::ChildEnd end = test::run_in_child([&] {
    App copy;
    copy.context = build_app_context(embedded_assets());
    if (!setup_app(copy, options)) return std::string("no start");
    if (holding) copy.state->profile_lock.lock();
    ::raise(SIGKILL);
    return std::string("not killed");
  });
  ASSERT_TRUE(end.killed) << end.said;
}

}  // namespace

// A start looks for what runs cut short left only when one may have been: after a copy of
// the program that did not end cleanly, in a data folder without this version's marks, or
// one marked before the system last started. After a clean end, and beside another copy
// that runs on, it goes straight to work.
TEST_F(Setup, AStartSweepsOnlyAfterARunThatMayHaveBeenCutShort) {
  struct Case {
    const char* what;
    std::function<void(Setup&)> last_run;  // what ran since the last start that swept
    bool swept;
  };
  std::optional<App> other;
  const std::vector<Case> cases = {
      {"a copy ended cleanly", [](Setup& t) { ASSERT_TRUE(t.restart()); }, false},
      {"another copy runs on", [&](Setup& t) { t.start_copy(other); }, false},
      {"a copy was killed", [](Setup& t) { killed_copy(t.options, false); }, true},
      {"a copy was killed holding the profile lock", [](Setup& t) { killed_copy(t.options, true); }, true},
      {"an older version ran", [](Setup& t) { fs::remove_all(t.data() / "running"); }, true},
      {"the system started again",
       [](Setup& t) {
         for (const auto& e : fs::directory_iterator(t.data() / "running"))
           if (e.path().filename().string().starts_with("boot-"))
             fs::rename(e.path(), t.data() / "running/boot-00000000-0000-0000-0000-000000000000");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data());
    saved_profile("abcdef123456");
    ASSERT_TRUE(restart());  // a start on a fresh data folder sweeps, and ends cleanly
    c.last_run(*this);
    for (const std::string& file : kCutShort) box.write(file, "");
    ASSERT_TRUE(restart());
    for (const std::string& file : kCutShort) EXPECT_EQ(fs::exists(box / file), !c.swept) << file;
    other.reset();
  }
}

// A copy that takes the profile lock settles the profiles first only when the holder before
// it may have left something unfinished: after one killed while it held the lock it does;
// after a clean release, by a copy that runs on or one that has ended, it goes straight to
// work.
TEST_F(Setup, TheProfileLockSettlesOnlyAfterAHolderThatMayHaveLeftSomething) {
  struct Case {
    const char* what;
    std::function<void(Setup&, std::optional<App>&)> last_holder;
    bool settled;
  };
  const std::vector<Case> cases = {
      {"released by a copy that runs on",
       [](Setup& t, std::optional<App>& copy) {
         t.start_copy(copy);
         std::lock_guard held(copy->state->profile_lock);
       },
       false},
      {"released by a copy that has ended",
       [](Setup& t, std::optional<App>& copy) {
         t.start_copy(copy);
         { std::lock_guard held(copy->state->profile_lock); }
         copy.reset();
       },
       false},
      {"killed while it held it", [](Setup& t, std::optional<App>&) { killed_copy(t.options, true); }, true},
  };
  const std::string staging = "share/Tovik/profiles/abcdef123456/.staging-0123456789abcdef/.tovik-stage";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data());
    saved_profile("abcdef123456");
    std::optional<App> running, last;
    start_copy(running);  // takes the lock next
    c.last_holder(*this, last);
    box.write(staging, "");
    { std::lock_guard held(running->state->profile_lock); }
    EXPECT_EQ(fs::exists(box / staging), !c.settled);
  }
}

namespace {

fs::path g_frozen_profile;
std::optional<Immutable> g_frozen;
// At a change's last step: its staging folder cannot be emptied, so the journal stays.
void freeze_stage(std::string_view point) {
  if (point != "stage saved") return;
  for (const auto& e : fs::directory_iterator(g_frozen_profile))
    if (e.path().filename().string().starts_with(".staging-")) g_frozen.emplace(e.path());
}

}  // namespace

// A change whose journal cannot be removed once it is saved leaves it for the next holder of
// the profile lock, in a copy that runs on: that holder settles it, and the change stands.
TEST_F(Setup, AJournalLeftForTheNextHolderIsSettledByIt) {
  ASSERT_TRUE(setup_app(app, options));
  Profile p = saved_profile("abcdef123456");
  p.mods.emplace_back().fullName = "Own-A";
  p.mods.back().version = "1.0.0";
  ASSERT_TRUE(save_profile(data(), p));
  const fs::path profile = data() / "profiles" / p.id;
  box.write("share/Tovik/profiles/abcdef123456/BepInEx/plugins/Own-A/A.dll", "a");
  std::optional<App> running;
  start_copy(running);

  g_frozen_profile = profile;
  set_crash_point_hook(freeze_stage);
  Reply toggled = call("toggle_mod", R"({"profileId":"abcdef123456","fullName":"Own-A","enabled":false})");
  set_crash_point_hook(nullptr);
  ASSERT_TRUE(toggled.ok) << toggled.json;
  if (!g_frozen || !g_frozen->set()) GTEST_SKIP() << "this file system or user cannot make a folder immutable";
  g_frozen.reset();
  ASSERT_EQ(test::files_ending_in(profile, {"moves"}).size(), 1u) << "the journal stays for the next holder";

  { std::lock_guard held(running->state->profile_lock); }
  EXPECT_EQ(test::files_ending_in(profile, {"moves", ".tovik-stage"}), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(profile / "BepInEx/plugins/Own-A/A.dll.old"));
  EXPECT_FALSE(load_profile(data(), p.id)->mods.front().enabled);
}

// A deletion that cannot remove everything (a file in use) hides the profile at once, and the
// next start removes what was left.
TEST_F(Setup, ADeletionCutShortIsHiddenAndFinishedAtTheNextStart) {
  ASSERT_TRUE(setup_app(app, options));
  Reply created = call("create_profile", R"({"name":"Doomed"})");
  ASSERT_TRUE(created.ok) << created.json;
  const std::string id = json::parse(created.json).value()["id"].get<std::string>();
  for (const char* name : {"a.dll", "b.dll", "c.dll", "d.dll"})
    box.write("share/Tovik/profiles/" + id + "/BepInEx/plugins/" + name, name);
  const fs::path in_use = box.write("share/Tovik/profiles/" + id + "/BepInEx/plugins/used.dll", "in use");
  {
    Immutable held(in_use);
    if (!held.set()) GTEST_SKIP() << "this file system or user cannot make a file immutable";
    const std::string args = R"({"id":")" + id + R"("})";
    EXPECT_FALSE(call("delete_profile", args).ok);
    EXPECT_EQ(call("list_profiles", "{}").json, "[]");
  }
  ASSERT_TRUE(restart());
  EXPECT_EQ(profile_folders(), std::vector<std::string>{});
}

TEST(CopyDir, CopiesTreesAndKeepsLinksAsLinks) {
  Sandbox box;
  box.write("outside/secret.txt", "secret");
  box.write("src/a.txt", "a");
  box.write("src/sub/deep/b.txt", "b");
  fs::create_symlink(box / "outside", box / "src/dirlink");
  fs::create_symlink("a.txt", box / "src/filelink");
  box.write("dst/a.txt", "stale");

  ASSERT_TRUE(copy_dir_recursive(box / "src", box / "dst"));
  EXPECT_EQ(box.read("dst/a.txt"), "a");
  EXPECT_EQ(box.read("dst/sub/deep/b.txt"), "b");
  ASSERT_TRUE(fs::is_symlink(box / "dst/dirlink"));
  EXPECT_EQ(fs::read_symlink(box / "dst/dirlink"), box / "outside");
  ASSERT_TRUE(fs::is_symlink(box / "dst/filelink"));
  EXPECT_EQ(fs::read_symlink(box / "dst/filelink"), "a.txt");
}

TEST(CopyDir, MissingSourceIsAnError) {
  Sandbox box;
  auto r = copy_dir_recursive(box / "nope", box / "dst");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

TEST(RunKey, IsTwentyCharactersOfZ85AndFresh) {
  // The Z85 reference vector.
  const uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(hello), "HelloWorld");
  auto a = make_run_key();
  auto b = make_run_key();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 20u);
  EXPECT_NE(*a, *b);
}

TEST(Folders, NoHomeAtAllSaysWhatIsMissing) {
  AppConfig config;
  std::string home = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::unsetenv("HOME");
  ::setenv("XDG_DATA_HOME", "relative/is/ignored", 1);
  auto f = default_app_folders(config);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().detail(), folder_text::no_home);
}

TEST(Folders, FollowXdgDataHome) {
  AppConfig config;
  ::setenv("XDG_DATA_HOME", "/tmp/xdg-test", 1);
  auto f = default_app_folders(config);
  ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data_dir, fs::path("/tmp/xdg-test/Tovik"));
  EXPECT_EQ(f->older_dir, fs::path("/tmp/xdg-test/app.tovik.modmanager"));
}

// The program itself, as a new user meets it.
struct Outcome {
  std::optional<int> exit_code;  // nothing: still running when the time was up (then killed)
  std::string out, err;
};

// Runs build/tovik with `args` in a fresh home folder; `unset` names variables to take away.
Outcome run_program(const Sandbox& box, const std::vector<std::string>& args,
                    const std::vector<std::string>& unset = {},
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    ::setenv("HOME", box.root().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (box / "share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (box / "config").c_str(), 1);
    for (const auto& name : unset) ::unsetenv(name.c_str());
    std::string exe = std::string(TOVIK_BINARY_DIR) + "/tovik";
    std::vector<char*> argv{exe.data()};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[512];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? o.out : o.err).append(buf, size_t(n));
      }
    }
  }
  int status = 0;
  if (open_fds > 0) ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  if (open_fds == 0 && WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
  return o;
}

TEST(Program, HelpIsTheUsageOnStandardOutput) {
  Sandbox box;
  for (const char* flag : {"--help", "-h"}) {
    auto o = run_program(box, {flag});
    EXPECT_EQ(o.exit_code, 0) << flag;
    EXPECT_TRUE(o.out.starts_with("usage: tovik [--serve [--port N]]\n")) << o.out;
    EXPECT_NE(o.out.find("--serve"), std::string::npos);
    EXPECT_EQ(o.err, "");
  }
}

TEST(Program, RefusesOptionsItCannotUseAndSaysWhich) {
  Sandbox box;
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, "tovik: unknown option '--bogus'"},
      {{"--serve", "serve"}, "tovik: unknown option 'serve'"},
      {{"--port", "8080"}, "tovik: option '--port' only applies with '--serve'"},
      {{"--serve", "--port"}, "tovik: option '--port' needs a port number"},
      {{"--serve", "--port", "http"}, "tovik: option '--port' needs a port number from 0 to 65535, not 'http'"},
      {{"--serve", "--port", "65536"}, "tovik: option '--port' needs a port number from 0 to 65535, not '65536'"},
      // The test-only stall time-out shortens a hang's wait in browser mode, and nothing else.
      {{"--test-stall-timeout", "2"}, "tovik: option '--test-stall-timeout' only applies with '--serve'"},
      {{"--serve", "--test-stall-timeout"}, "tovik: option '--test-stall-timeout' needs a number of seconds from 1 to 59"},
      {{"--serve", "--test-stall-timeout", "0"},
       "tovik: option '--test-stall-timeout' needs a number of seconds from 1 to 59"},
      {{"--serve", "--test-stall-timeout", "60"},
       "tovik: option '--test-stall-timeout' needs a number of seconds from 1 to 59"},
      {{"--serve", "--test-stall-timeout", "2s"},
       "tovik: option '--test-stall-timeout' needs a number of seconds from 1 to 59"},
  };
  for (const Case& c : cases) {
    auto o = run_program(box, c.args);
    EXPECT_EQ(o.exit_code, 2) << c.first_line;
    EXPECT_TRUE(o.err.starts_with(c.first_line + "\nusage: tovik")) << o.err;
    EXPECT_EQ(o.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(box / "share/Tovik")) << "nothing is made before the options hold";
}

TEST(Program, ATakenPortStopsWithTheReason) {
  Sandbox box;
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string port = std::to_string(ntohs(addr.sin_port));

  auto o = run_program(box, {"--serve", "--port", port}, {}, std::chrono::seconds(10));
  ::close(held);
  ASSERT_TRUE(o.exit_code.has_value()) << "still running on a taken port:\n" << o.out << o.err;
  EXPECT_NE(*o.exit_code, 0);
  EXPECT_EQ(o.err, std::string(kBuildFailed) + ": cannot listen on 127.0.0.1:" + port + ": " +
                       std::string(kPortInUse) + "\n");
  EXPECT_EQ(o.out.find("#key="), std::string::npos);
}

TEST(Program, WithoutADisplayNamesBrowserMode) {
  Sandbox box;
  auto o = run_program(box, {}, {"DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND"}, std::chrono::seconds(10));
  if (o.out.find("browser mode") != std::string::npos) GTEST_SKIP() << "a build without the window";
  ASSERT_TRUE(o.exit_code.has_value()) << o.out << o.err;
  EXPECT_NE(*o.exit_code, 0);
  EXPECT_NE(o.err.find(std::string(kBuildFailed) + ": " + std::string(kNoDisplay) + "\n" + std::string(kNoDisplayHint)),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("tovik --serve"), std::string::npos);
}

TEST(Program, ADataFolderItCannotMakeIsNamed) {
  Sandbox box;
  box.write("share/Tovik", "a file");
  auto o = run_program(box, {"--serve"}, {}, std::chrono::seconds(10));
  ASSERT_TRUE(o.exit_code.has_value()) << o.out << o.err;
  EXPECT_NE(*o.exit_code, 0);
  std::string folder = (box / "share/Tovik").string();
  EXPECT_EQ(o.err, std::string(kSetupFailed) + std::string(kSetupHookFailed) + "cannot create the data folder " +
                       folder + ": " + folder + " is a file, not a folder\n");
}

}  // namespace
}  // namespace tovik
