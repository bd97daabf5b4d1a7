/*
 * Runs the profile commands by name with JSON arguments, as a caller of the dispatcher would, and
 * compares both the reply and the files left under data/profiles. A test builds its own Harness,
 * puts files in place through its box, sends a command and then looks at the disk again. The
 * harness gives the reply in three forms: ok yields the parsed value, error the message, and call
 * the whole Reply with its raw JSON text. The interface language and the secrets key file are
 * shared settings, so tests switch them only around the calls that need it.
 */
#include <gtest/gtest.h>

#include <future>

#include "core/util.hpp"
#include "profile/profile.hpp"
#include "profile/secrets.hpp"
#include "support/harness.hpp"

using namespace tovik;

namespace {

// Builds a record with just the three required fields. The name follows from the id ("b" gives
// "n-b"), so a test can tell whose record was listed. Nothing is escaped, so pass only text
// without quotes or backslashes.
std::string profile_text(const std::string& id, const std::string& created) {
  return R"({"id":")" + id + R"(","name":"n-)" + id + R"(","createdAt":")" + created + R"("})";
}

// Keeps the order and any repeats of the list, so comparing the result checks the sorting as well.
std::vector<std::string> ids(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p["id"].get<std::string>());
  return out;
}

}  // namespace

TEST(ProfileCommandsTest, CreateAnswersTheSavedProfile) {
  test::Harness h;
  auto p = h.ok("create_profile", R"({"name":"  Moje mody  "})");
  EXPECT_EQ(p["name"], "Moje mody");
  EXPECT_EQ(p["mods"], json::Value::array());
  EXPECT_TRUE(p["sync"].is_null());
  std::vector<std::string> keys;
  for (auto& [k, v] : p.items()) keys.push_back(k);
  // Compared as an ordered list: the order of the reply's fields is part of what is checked, and a
  // new field must be added here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "createdAt", "mods", "sync", "gameServer", "autoConnect",
                                            "includeServerMods", "serverExclude"}));
  // Loading the file again and getting the same reply shows that the command answers what was
  // stored, not only what was asked for.
  auto loaded = load_profile(h.data_dir(), p["id"].get<std::string>());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(to_profile_reply(*loaded), json::compact(p));
}

TEST(ProfileCommandsTest, ErrorTexts) {
  test::Harness h;
  h.box.write("data/profiles/p1/profile.json", profile_text("p1", "2025-01-01T00:00:00+00:00"));
  h.box.write("data/profiles/bad/profile.json", "{");
  // The cases also fix the order of the checks. Renaming "nope" to a blank name answers that there
  // is no such profile, so the record is loaded before the name is judged, while "a.b" fails on
  // the id alone. Errors about the arguments themselves read the same in both languages.
  struct Case {
    const char* command;
    const char* args;
    const char* english;
    const char* polish;
  } cases[] = {
      {"create_profile", R"({"name":" \t "})", "Enter a profile name", "Podaj nazwę profilu"},
      {"rename_profile", R"({"id":"nope","name":"  "})", "No such profile", "Nie ma takiego profilu"},
      {"rename_profile", R"({"id":"p1","name":"\u00a0"})", "Enter a profile name", "Podaj nazwę profilu"},
      {"rename_profile", R"({"id":"a.b","name":"x"})", "Invalid profile ID", "Nieprawidłowe ID profilu"},
      {"rename_profile", R"({"id":"bad","name":"x"})", "Invalid JSON data: EOF while parsing an object at line 1 column 1",
       "Nieprawidłowe dane JSON: EOF while parsing an object at line 1 column 1"},
      {"delete_profile", R"({"id":""})", "Invalid profile ID", "Nieprawidłowe ID profilu"},
      {"delete_profile", R"({"id":"../p1"})", "Invalid profile ID", "Nieprawidłowe ID profilu"},
      {"profile_path", R"({"id":"a/b"})", "Invalid profile ID", "Nieprawidłowe ID profilu"},
      {"profile_path", R"({"id":"."})", "Invalid profile ID", "Nieprawidłowe ID profilu"},
      {"create_profile", "{}",
       "invalid args `name` for command `create_profile`: command create_profile missing required key name",
       "invalid args `name` for command `create_profile`: command create_profile missing required key name"},
      {"rename_profile", R"({"id":"p1","name":5})",
       "invalid args `name` for command `rename_profile`: invalid type: integer `5`, expected a string",
       "invalid args `name` for command `rename_profile`: invalid type: integer `5`, expected a string"},
  };
  std::string before = h.box.read("data/profiles/p1/profile.json");
  for (const auto& c : cases) {
    {
      // The inner block ends this scope before the Polish one begins, so each call runs under just
      // one language.
      test::LanguageScope english(true);
      EXPECT_EQ(h.error(c.command, c.args), c.english) << c.command << " " << c.args;
    }
    test::LanguageScope polish(false);
    EXPECT_EQ(h.error(c.command, c.args), c.polish) << c.command << " " << c.args;
  }
  EXPECT_EQ(h.box.read("data/profiles/p1/profile.json"), before) << "refused calls change nothing";
  // The folder "bad" is left out because its record does not load, and the refused create calls
  // added no profile.
  EXPECT_EQ(ids(h.ok("list_profiles")), std::vector<std::string>{"p1"}) << "only p1 and bad ever existed";
}

TEST(ProfileCommandsTest, RenameKeepsEverythingButTheName) {
  test::Harness h;
  h.box.write("data/profiles/old/profile.json", profile_text("old", "2025-01-01T00:00:00+00:00"));
  h.box.write("data/profiles/new/profile.json", profile_text("new", "2025-02-01T00:00:00+00:00"));
  h.box.write("data/profiles/old/BepInEx/plugins/x.dll", "x");
  // Two blanks and 61 letters. The name is trimmed first and cut to 60 characters after that;
  // cutting first would leave only 58 letters.
  std::string name = "  " + std::string(61, 'z');
  auto p = h.ok("rename_profile", R"({"id":"old","name":")" + name + "\"}");
  EXPECT_EQ(p["name"], std::string(60, 'z'));
  EXPECT_EQ(p["createdAt"], "2025-01-01T00:00:00+00:00");
  EXPECT_EQ(load_profile(h.data_dir(), "old")->name, std::string(60, 'z'));
  EXPECT_TRUE(fs::exists(h.data_dir() / "profiles/old/BepInEx/plugins/x.dll"));
  // The list is sorted by creation time, so a rename that set a new time would move "old" behind
  // "new".
  EXPECT_EQ(ids(h.ok("list_profiles")), (std::vector<std::string>{"old", "new"}));
}

// On a full disk a command that writes answers the file error and leaves every file as it
// was: no temporary file, no half-made profile folder.
TEST(ProfileCommandsTest, AFullDiskLeavesNoTemporaryFileAndNoNewFolder) {
  test::Harness h;
  test::LanguageScope english(true);
  h.box.write("data/profiles/p1/profile.json", profile_text("p1", "2025-01-01T00:00:00+00:00"));
  // Puts a settings file on disk while writing still works, so there is an old text for the failed
  // save to preserve.
  h.ok("save_settings", R"({"settings":{"language":"en"}})");
  // Written before the disk is full and outside the data folder: add_custom_mod has a readable
  // source, and what fails is the write into the profile.
  const fs::path dll = h.box.write("mods/Tool.dll", std::string(1000, 't'));
  const std::string profile_before = h.box.read("data/profiles/p1/profile.json");
  const std::string settings_before = h.box.read("data/settings.json");
  const std::string cases[][2] = {
      {"create_profile", R"({"name":"New"})"},
      {"rename_profile", R"({"id":"p1","name":"Renamed"})"},
      {"save_settings", R"({"settings":{"language":"pl"}})"},
      {"add_custom_mod", json::compact(json::Value{{"profileId", "p1"}, {"path", dll.string()}, {"name", ""}})},
  };
  for (const auto& [command, args] : cases) {
    SCOPED_TRACE(command);
    Reply r;
    {
      // Lives only for this one call. The checks below and the setup of the next case run with
      // normal writing again.
      test::FullDisk full;
      r = h.call(command, args);
    }
    EXPECT_FALSE(r.ok);
    // The raw reply is a JSON string, so it starts with a quote. "File too large" is the system's
    // text for EFBIG.
    EXPECT_TRUE(r.json.starts_with(R"("File error: File too large)")) << r.json;
    EXPECT_EQ(test::files_ending_in(h.data_dir(), {".tmp", ".part"}), std::vector<std::string>{});
  }
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(h.data_dir() / "profiles")) folders.push_back(e.path().filename());
  // The failed create_profile must also take away the folder it may have made for the new id.
  EXPECT_EQ(folders, std::vector<std::string>{"p1"});
  EXPECT_EQ(h.box.read("data/profiles/p1/profile.json"), profile_before);
  EXPECT_EQ(h.box.read("data/settings.json"), settings_before);
}

TEST(ProfileCommandsTest, ListSkipsWhatDoesNotLoadAndSortsByCreation) {
  test::Harness h;
  EXPECT_EQ(h.ok("list_profiles"), json::Value::array());
  // Listing makes the folder when it is missing, unlike profile_path, which leaves the disk alone.
  EXPECT_TRUE(fs::is_directory(h.data_dir() / "profiles"));
  // The times of "c" and "a" differ only in the fraction: 18:04:09 comes before 18:04:09.120. The
  // record "b" is from the year before, so it leads the list although it is written last of the
  // three.
  h.box.write("data/profiles/c/profile.json", profile_text("c", "2025-03-07T18:04:09+00:00"));
  h.box.write("data/profiles/a/profile.json", profile_text("a", "2025-03-07T18:04:09.120+00:00"));
  h.box.write("data/profiles/b/profile.json", profile_text("b", "2024-12-31T23:59:59.999999999+00:00"));
  // This file and the next folder hold whole records dated 2020, which would head the list if they
  // were taken. The first is not in a folder of its own, and the second sits in a folder whose
  // name is not a valid id.
  h.box.write("data/profiles/stray.json", profile_text("stray", "2020-01-01T00:00:00+00:00"));
  h.box.write("data/profiles/not.an_id/profile.json", profile_text("x", "2020-01-01T00:00:00+00:00"));
  h.box.write("data/profiles/nofile/readme.txt", "");
  // Lacks createdAt, which is a required field, so the record is skipped and does not fail the
  // whole list.
  h.box.write("data/profiles/broken/profile.json", R"({"id":"broken","name":"n"})");
  // A link to a profile folder is listed as well. The id comes from the record and not from the
  // folder name, so "c" appears twice in the result.
  fs::create_directory_symlink(h.data_dir() / "profiles/c", h.data_dir() / "profiles/linked");
  auto list = h.ok("list_profiles");
  EXPECT_EQ(ids(list), (std::vector<std::string>{"b", "c", "c", "a"}));
  EXPECT_EQ(list[0]["name"], "n-b");
}

TEST(ProfileCommandsTest, ListNeverCarriesTheToken) {
  test::Harness h;
  Profile p;
  p.id = "own";
  p.name = "n";
  p.createdAt = "t";
  p.sync.emplace();
  p.sync->server = "https://s";
  p.sync->code = "C";
  p.sync->token = "tok-SECRET";
  ASSERT_TRUE(save_profile(h.data_dir(), p));
  std::string answer = h.call("list_profiles").json;
  // Looks for the field name as well as the value, so even an empty or sealed token field would
  // fail the test.
  EXPECT_EQ(answer.find("token"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("tok-SECRET"), std::string::npos);
  EXPECT_EQ(h.call("rename_profile", R"({"id":"own","name":"m"})").json.find("token"), std::string::npos);
  // The rename above loaded and saved the record, so the token is dropped from replies only and
  // outlives a save.
  EXPECT_EQ(load_profile(h.data_dir(), "own")->sync->token, "tok-SECRET");

  // Renamed where the key is another (a reset key, a copied data folder): the token that
  // cannot be opened there is kept, and opens again under its own key.
  const fs::path own_key = secrets::key_file();
  // The key path is shared state. It has to be set back before the reload below, or the token
  // would stay closed.
  secrets::set_key_file(h.box / "other/secrets.key");
  h.ok("rename_profile", R"({"id":"own","name":"elsewhere"})");
  secrets::set_key_file(own_key);
  auto back = load_profile(h.data_dir(), "own");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "elsewhere");
  EXPECT_EQ(back->sync->token, "tok-SECRET");
}

TEST(ProfileCommandsTest, ProfilePathDoesNotTouchTheDisk) {
  test::Harness h;
  EXPECT_EQ(h.ok("profile_path", R"({"id":"Ab-9"})"), path_text(h.data_dir() / "profiles" / "Ab-9"));
  // The path is worked out from the id alone, so a caller must not take an answer as proof that
  // the profile exists.
  EXPECT_FALSE(fs::exists(h.data_dir() / "profiles"));
}

TEST(ProfileCommandsTest, DeleteRemovesTheFolderAndForgivesAMissingOne) {
  test::Harness h;
  auto p = h.ok("create_profile", R"({"name":"x"})");
  std::string id = p["id"].get<std::string>();
  h.box.write("data/profiles/" + id + "/BepInEx/config/a.cfg", "a");
  // Packages in the cache do not belong to one profile, so deleting a profile must leave them.
  h.box.write("data/cache/packages/A-B-1.0.0.zip", "zip");
  EXPECT_TRUE(h.ok("delete_profile", R"({"id":")" + id + "\"}").is_null());
  EXPECT_FALSE(fs::exists(h.data_dir() / "profiles" / id));
  EXPECT_TRUE(fs::exists(h.data_dir() / "cache/packages/A-B-1.0.0.zip"));
  // A well-formed id without a folder counts as done, so a deletion can be repeated. Malformed ids
  // are still refused, as ErrorTexts shows.
  EXPECT_TRUE(h.ok("delete_profile", R"({"id":"never"})").is_null());
}

// A deletion cut short earlier left its folder moved aside; a profile of the same id made
// since (a copied-back folder) is deleted all the same, and neither folder stays.
TEST(ProfileCommandsTest, DeleteWhileAnEarlierDeletionOfTheIdIsStillThere) {
  test::Harness h;
  h.box.write("data/profiles/abcdef123456/profile.json", profile_text("abcdef123456", "t"));
  h.box.write("data/profiles/abcdef123456/BepInEx/plugins/new.dll", "new");
  // The dot keeps this name from being a valid id, so it cannot clash with a profile. The folder
  // is not empty, so a plain rename onto it would fail.
  h.box.write("data/profiles/abcdef123456.deleting/BepInEx/plugins/old.dll", "old");
  // A profile with another id, to show that clearing up reaches no further than the id asked for.
  h.box.write("data/profiles/0123456789ab/profile.json", profile_text("0123456789ab", "t"));
  EXPECT_TRUE(h.ok("delete_profile", R"({"id":"abcdef123456"})").is_null());
  std::vector<std::string> left;
  for (const auto& item : fs::directory_iterator(h.data_dir() / "profiles")) left.push_back(item.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"0123456789ab"});
}

TEST(ProfileCommandsTest, DeleteRemovesLinksAsLinks) {
  test::Harness h;
  h.box.write("outside/keep/a.dll", "a");
  h.box.write("outside/file.cfg", "c");
  // Not a valid record, yet the deletion succeeds: it does not depend on the profile being
  // loadable.
  h.box.write("data/profiles/p1/profile.json", "{}");
  fs::create_directory_symlink(h.box / "outside/keep", h.data_dir() / "profiles/p1/linked");
  fs::create_symlink(h.box / "outside/file.cfg", h.data_dir() / "profiles/p1/linked.cfg");
  // Here the profile folder itself is the link, so following it would empty the whole outside
  // folder.
  fs::create_directory_symlink(h.box / "outside", h.data_dir() / "profiles/p2");

  for (std::string id : {"p1", "p2"}) EXPECT_TRUE(h.ok("delete_profile", R"({"id":")" + id + R"("})").is_null()) << id;
  // symlink_status looks at the link itself. A plain exists follows it, and would also report
  // false for a link left behind with its target gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(h.data_dir() / "profiles/p1")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(h.data_dir() / "profiles/p2")));
  EXPECT_EQ(h.box.read("outside/keep/a.dll"), "a");
  EXPECT_EQ(h.box.read("outside/file.cfg"), "c");
}

TEST(ProfileCommandsTest, DeleteWaitsForTheProfileLock) {
  test::Harness h;
  h.box.write("data/profiles/p1/profile.json", profile_text("p1", "t"));
  // Held by the test's own thread, so the command has to wait on another one; dispatch_command
  // must return without its answer.
  h.state.profile_lock.lock();
  std::promise<Reply> answered;
  auto future = answered.get_future();
  ASSERT_TRUE(h.dispatcher->dispatch_command("delete_profile", R"({"id":"p1"})",
                                             [&](Reply r) { answered.set_value(std::move(r)); }));
  // Running into the timeout is the expected result: no answer may come while the lock is held.
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_TRUE(fs::exists(h.data_dir() / "profiles/p1/profile.json")) << "nothing removed while the lock is held";
  h.state.profile_lock.unlock();
  // Blocks until the callback has run, which also keeps the promise it refers to alive for long
  // enough.
  Reply r = future.get();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null");
  EXPECT_FALSE(fs::exists(h.data_dir() / "profiles/p1"));
}
