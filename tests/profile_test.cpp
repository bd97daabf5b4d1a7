/*
 * Checks how profile records are read, written, created and guarded on disk. A typical test puts a
 * raw profile.json into a sandbox, loads it with load_profile, changes or saves it with
 * save_profile, and compares the file's text; to_profile_reply gives the form sent to the page.
 * The tests for secrets follow tokens and passwords from plain text in memory to sealed text in
 * the file and back, which depends on the key file set at that moment. The last groups cover
 * new_profile, with its names and ids, and the rules for game server addresses and passwords.
 * Error texts depend on the language set by the LanguageScope in force.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/util.hpp"
#include "profile/game_server.hpp"
#include "profile/profile.hpp"
#include "profile/secrets.hpp"
#include "support/sandbox.hpp"

using namespace tovik;

namespace {

// Puts a profile.json text into data/profiles/<id>/.
void put(const test::Sandbox& box, const std::string& id, const std::string& text) {
  box.write("data/profiles/" + id + "/profile.json", text);
}

// Just the three required fields. FailedSaveLeavesTheOldFileWhole compares the file with this
// exact text.
const char* kMinimal = R"({"id":"p1","name":"Mods","createdAt":"2025-03-07T18:04:09+00:00"})";

// Makes a profile in memory only; nothing is on disk until the caller saves it. The optional sync
// part has to be emplaced before its fields are set, and role and revision keep their defaults.
Profile owner_profile(const std::string& server, const std::string& token) {
  Profile p;
  p.id = "p1";
  p.name = "n";
  p.createdAt = "t";
  p.sync.emplace();
  p.sync->server = server;
  p.sync->code = "C";
  p.sync->token = token;
  return p;
}

}  // namespace

TEST(ProfileFileTest, GoldenFileRoundTripsByteForByte) {
  test::Sandbox box;
  std::string golden = test::fixture("profile/full.json");
  put(box, "a1b2c3d4e5f6", golden);
  auto p = load_profile(box / "data", "a1b2c3d4e5f6");
  ASSERT_TRUE(p) << p.error().text();
  // This is 2^64 - 1, the largest 64-bit value. A reader that went through a double or a signed
  // integer would not bring it back.
  EXPECT_EQ(p->mods[1].custom->size, 18446744073709551615ULL);
  ASSERT_TRUE(save_profile(box / "data", *p));
  // Field order, indentation and the end of the file all count here, so a change of the written
  // format needs a new fixture.
  EXPECT_EQ(box.read("data/profiles/a1b2c3d4e5f6/profile.json"), golden);
  // Without secrets the page's form is the same record, compact.
  EXPECT_EQ(to_profile_reply(*p), json::compact(json::clean(*json::parse(golden))));
}

TEST(ProfileFileTest, MissingOptionalFieldsTakeDefaultsAndAreWrittenBack) {
  test::Sandbox box;
  put(box, "p1", kMinimal);
  auto p = load_profile(box / "data", "p1");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->autoConnect);
  EXPECT_FALSE(p->includeServerMods);
  ASSERT_TRUE(save_profile(box / "data", *p));
  // All nine fields are written even where the input had three. Absent parts become null or an
  // empty list, and the file ends without a line break.
  EXPECT_EQ(box.read("data/profiles/p1/profile.json"),
            "{\n  \"id\": \"p1\",\n  \"name\": \"Mods\",\n  \"createdAt\": \"2025-03-07T18:04:09+00:00\",\n"
            "  \"mods\": [],\n  \"sync\": null,\n  \"gameServer\": null,\n  \"autoConnect\": true,\n"
            "  \"includeServerMods\": false,\n  \"serverExclude\": []\n}");
}

TEST(ProfileFileTest, ReaderTakesWhatTheRulesAllowAndDropsTheRest) {
  test::Sandbox box;
  // Covers unknown keys, which are skipped at the top level and inside a mod, nested values
  // included, and optional fields that are left out.
  put(box, "p1", R"({"id":"p1","name":"n","createdAt":"t","extra":{"deep":[1,{"x":null}]},
    "mods":[{"fullName":"A-B","version":"1.0.0","fromServer":false,"localExtra":false,"what":1}],
    "sync":{"server":"s","code":"c","role":"owner","revision":18446744073709551615},
    "gameServer":{}})");
  auto p = load_profile(box / "data", "p1");
  ASSERT_TRUE(p) << p.error().text();
  // A mod without an "enabled" field counts as switched on.
  EXPECT_TRUE(p->mods[0].enabled);
  EXPECT_EQ(p->sync->revision, 18446744073709551615ULL);
  EXPECT_FALSE(p->sync->token);
  // An empty object is a server with blank fields, which is not the same as null, meaning no
  // server at all.
  ASSERT_TRUE(p->gameServer);
  EXPECT_EQ(p->gameServer->address, "");
  ASSERT_TRUE(save_profile(box / "data", *p));
  std::string saved = box.read("data/profiles/p1/profile.json");
  EXPECT_EQ(saved.find("extra"), std::string::npos);
  // Both flags were given as false, and false flags are left out of the saved mod.
  EXPECT_EQ(saved.find("fromServer"), std::string::npos);
  EXPECT_EQ(saved.find("localExtra"), std::string::npos);
  EXPECT_EQ(saved.find("token"), std::string::npos);
  EXPECT_NE(saved.find("\"gameServer\": {\n    \"address\": \"\",\n    \"password\": \"\"\n  }"), std::string::npos);
}

TEST(ProfileFileTest, ReaderRefusesWhatTheRulesForbid) {
  test::LanguageScope english(true);
  // The required fields without braces, so a case can add one faulty part and be sure that the
  // error comes from that part.
  const std::string head = R"("id":"p1","name":"n","createdAt":"t")";
  // error is a fragment to be found in the message. In the first case column 28 is the closing
  // quote of the second "name"; in the case without a name, column 27 is the closing brace, where
  // the gap is noticed. Null is not the same as leaving a field out: "mods":null is refused, while
  // missing mods give an empty list. A revision must be written as a whole number, so 1.0 and 1e3
  // fail as well.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"id":"p1","name":"a","name":"b","createdAt":"t"})", "duplicate field `name` at line 1 column 28"},
      {"{" + head + R"(,"mods":[{"fullName":"A","version":"1","version":"2"}]})", "duplicate field `version`"},
      {"{" + head + R"(,"sync":{"server":"s","code":"c","code":"d","role":"owner"}})", "duplicate field `code`"},
      {R"({"id":"p1","createdAt":"t"})", "missing field `name` at line 1 column 27"},
      {"{" + head + R"(,"mods":[{"version":"1"}]})", "missing field `fullName`"},
      {"{" + head + R"(,"sync":{"server":"s","code":"c"}})", "missing field `role`"},
      {"{" + head + R"(,"mods":[{"fullName":"A","version":"1","custom":{"file_name":"f","sha256":"x"}}]})",
       "missing field `size`"},
      {"\xEF\xBB\xBF" + std::string(kMinimal), "expected value at line 1 column 0"},
      {std::string(kMinimal) + " x", "trailing characters"},
      {"", "EOF while parsing a value"},
      {" \r\n\t", "EOF while parsing a value"},
      {"[]", "invalid type: sequence, expected struct Profile"},
      {"{" + head + R"(,"sync":{"server":"s","code":"c","role":"owner","revision":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {"{" + head + R"(,"sync":{"server":"s","code":"c","role":"owner","revision":1.0}})",
       "invalid type: floating point `1.0`, expected u64"},
      {"{" + head + R"(,"sync":{"server":"s","code":"c","role":"owner","revision":1e3}})", "expected u64"},
      {"{" + head + R"(,"sync":{"server":"s","code":"c","role":"owner","revision":"1"}})", "expected u64"},
      {"{" + head + R"(,"sync":{"server":"s","code":"c","role":"Owner"}})",
       "unknown variant `Owner`, expected `owner` or `follower`"},
      {"{" + head + R"(,"mods":null})", "invalid type: null, expected a sequence"},
      {"{" + head + R"(,"autoConnect":null})", "invalid type: null, expected a boolean"},
      {"{" + head + R"(,"serverExclude":null})", "invalid type: null, expected a sequence"},
      {"{" + head + R"(,"name2":1,"mods":[{"fullName":"A","version":1}]})", "invalid type: integer `1`, expected a string"},
  };
  test::Sandbox box;
  for (const auto& c : cases) {
    put(box, "p1", c.text);
    auto p = load_profile(box / "data", "p1");
    ASSERT_FALSE(p) << c.text;
    // Even an empty file is a JSON error. "No such profile" is kept for files that are missing or
    // cannot be read as text.
    EXPECT_EQ(p.error().kind(), ErrorKind::Json) << c.text;
    EXPECT_TRUE(p.error().text().starts_with("Invalid JSON data: ")) << p.error().text();
    EXPECT_NE(p.error().text().find(c.error), std::string::npos) << c.text << "\n -> " << p.error().text();
  }
}

TEST(ProfileFileTest, IdRuleAndUnreadableFiles) {
  test::LanguageScope english(true);
  test::Sandbox box;
  for (const char* id : {"abc", "A-b-9", "0123456789ab", "-"}) {
    auto dir = profile_dir(box / "data", id);
    ASSERT_TRUE(dir) << id;
    EXPECT_EQ(*dir, box / "data" / "profiles" / id);
  }
  // The id becomes a folder name, so "..", "a/b" or "." would lead to a place other than a
  // profile's own folder. Letters outside ASCII are refused as well.
  for (const char* id : {"", "a b", "a_b", "a.b", ".", "..", "a/b", "a\\b", "zażółć"}) {
    auto dir = profile_dir(box / "data", id);
    ASSERT_FALSE(dir) << id;
    EXPECT_EQ(dir.error().text(), "Invalid profile ID");
    // Loading applies the same rule, so a bad id is answered as such and not as a missing profile.
    EXPECT_EQ(load_profile(box / "data", id).error().text(), "Invalid profile ID");
  }
  fs::create_directories(box / "data/profiles/empty");
  // These bytes are not valid UTF-8. The d is spelled \x64 because a plain d is a hex digit and
  // would be read as part of the escape before it.
  put(box, "latin2", "{\"id\":\"latin2\",\"name\":\"\xB3\xF3\x64\xBC\",\"createdAt\":\"t\"}");
  for (const char* id : {"nothing", "empty", "latin2"}) {
    EXPECT_EQ(load_profile(box / "data", id).error().text(), "No such profile") << id;
  }
  test::LanguageScope polish(false);
  EXPECT_EQ(load_profile(box / "data", "nothing").error().text(), "Nie ma takiego profilu");
  EXPECT_EQ(profile_dir(box / "data", "").error().text(), "Nieprawidłowe ID profilu");
}

TEST(ProfileFileTest, SaveFollowsTheIdInsideTheRecord) {
  test::Sandbox box;
  // The folder name and the id in the record differ on purpose. Saving uses the id, so it makes
  // the folder "inside" and writes there. Code that loads a copied folder must expect its save to
  // go elsewhere.
  put(box, "folder", R"({"id":"inside","name":"n","createdAt":"t"})");
  auto p = load_profile(box / "data", "folder");
  ASSERT_TRUE(p);
  ASSERT_TRUE(save_profile(box / "data", *p));
  EXPECT_TRUE(fs::exists(box / "data/profiles/inside/profile.json"));
}

TEST(ProfileFileTest, FailedSaveLeavesTheOldFileWhole) {
  test::Sandbox box;
  put(box, "p1", kMinimal);
  auto p = load_profile(box / "data", "p1");
  ASSERT_TRUE(p);
  p->name = "changed";
  // The temporary file cannot be written: a folder stands in its place.
  fs::create_directories(box / "data/profiles/p1/profile.json.tmp");
  // The record goes to the temporary name first and takes the place of profile.json only once it
  // is written, so a failure at this point leaves the old text untouched.
  auto saved = save_profile(box / "data", *p);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::Io);
  EXPECT_EQ(box.read("data/profiles/p1/profile.json"), kMinimal);
  // A leftover temporary file of an interrupted save does not hide the old profile.
  fs::remove(box / "data/profiles/p1/profile.json.tmp");
  // A record cut off in the middle. Reading it would give a JSON error, so the next check shows
  // that only profile.json is read.
  box.write("data/profiles/p1/profile.json.tmp", "{\"id\":\"p1\",\"na");
  EXPECT_EQ(load_profile(box / "data", "p1")->name, "Mods");
  // The leftover is simply replaced; a save does not need a clean folder.
  ASSERT_TRUE(save_profile(box / "data", *p));
  EXPECT_EQ(load_profile(box / "data", "p1")->name, "changed");
}

TEST(ProfileFileTest, SaveNeverWritesThroughALink) {
  test::Sandbox box;
  put(box, "p1", kMinimal);
  box.write("outside.txt", "outside");
  // Opening the temporary name for writing in the usual way would follow this link and overwrite
  // outside.txt.
  fs::create_symlink(box / "outside.txt", box / "data/profiles/p1/profile.json.tmp");
  auto p = load_profile(box / "data", "p1");
  ASSERT_TRUE(p);
  p->name = "changed";
  ASSERT_TRUE(save_profile(box / "data", *p));
  EXPECT_EQ(box.read("outside.txt"), "outside");
  // Looks at the link itself, so a temporary name still present as a link would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(box / "data/profiles/p1/profile.json.tmp")));
  EXPECT_EQ(load_profile(box / "data", "p1")->name, "changed");

  // A link at profile.json itself is replaced by the record, not written through.
  fs::remove(box / "data/profiles/p1/profile.json");
  fs::create_symlink(box / "outside.txt", box / "data/profiles/p1/profile.json");
  ASSERT_TRUE(save_profile(box / "data", *p));
  EXPECT_EQ(box.read("outside.txt"), "outside");
  EXPECT_FALSE(fs::is_symlink(box / "data/profiles/p1/profile.json"));
}

TEST(ProfileSecretsTest, SecretsAreSealedAtRestAndPlainInMemory) {
  test::Sandbox box;
  // Both secrets contain the word SECRET, so a single search of the file covers the two of them.
  Profile p = owner_profile("https://s", "tok-SECRET-1");
  p.gameServer = GameServer{"host:2456", "pw-SECRET-2"};
  ASSERT_TRUE(save_profile(box / "data", p));

  std::string file = box.read("data/profiles/p1/profile.json");
  EXPECT_EQ(file.find("SECRET"), std::string::npos) << file;
  auto v = json::clean(*json::parse(file));
  // The fields stay in the file under their usual names, but hold the sealed form.
  EXPECT_TRUE(secrets::is_protected(v["sync"]["token"].get<std::string>()));
  EXPECT_TRUE(secrets::is_protected(v["gameServer"]["password"].get<std::string>()));

  auto back = load_profile(box / "data", "p1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sync->token, "tok-SECRET-1");
  EXPECT_EQ(back->gameServer->password, "pw-SECRET-2");

  std::string reply = to_profile_reply(*back);
  // The two secrets are treated differently in the reply: the token is left out altogether, while
  // the game server password is sent in plain form.
  EXPECT_EQ(reply.find("token"), std::string::npos);
  EXPECT_EQ(reply.find("tok-SECRET-1"), std::string::npos);
  EXPECT_NE(reply.find(R"("gameServer":{"address":"host:2456","password":"pw-SECRET-2"})"), std::string::npos);

  // The key lives outside the data folder, readable by its owner only.
  fs::path key = secrets::key_file();
  // The sandbox has its own config folder, so the test makes its key there, beside the data folder
  // and not within it.
  EXPECT_EQ(key, box / "config/tovik/secrets.key");
  struct stat st{};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: 0600 for the key and 0700 for its
  // folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(fs::file_size(key), 32u);
}

TEST(ProfileSecretsTest, PlainValuesAreReadAndSealedAtTheNextSave) {
  test::Sandbox box;
  // Neither value carries the mark of a sealed text, so both are taken as they stand.
  put(box, "p1", R"({"id":"p1","name":"n","createdAt":"t",
    "sync":{"server":"s","code":"c","role":"owner","token":"plain-token"},
    "gameServer":{"address":"a","password":"plain-pw"}})");
  auto p = load_profile(box / "data", "p1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->sync->token, "plain-token");
  EXPECT_EQ(p->gameServer->password, "plain-pw");
  ASSERT_TRUE(save_profile(box / "data", *p));
  std::string file = box.read("data/profiles/p1/profile.json");
  // Both values begin with "plain-", so one search shows that neither was written back unsealed.
  EXPECT_EQ(file.find("plain-"), std::string::npos);
  EXPECT_EQ(load_profile(box / "data", "p1")->sync->token, "plain-token");
}

TEST(ProfileSecretsTest, SecretsThatCannotBeOpenedAreKeptAsStored) {
  test::Sandbox box;
  Profile p = owner_profile("s", "tok");
  p.gameServer = GameServer{"a", "pw"};
  ASSERT_TRUE(save_profile(box / "data", p));
  std::string file = box.read("data/profiles/p1/profile.json");
  auto v = json::clean(*json::parse(file));
  // The sealed texts are taken from the file because the cases below move, damage and compare them
  // in that stored form.
  const std::string token = v["sync"]["token"].get<std::string>();
  const std::string password = v["gameServer"]["password"].get<std::string>();

  // A value moved to another field, damaged text, a profile from a machine with another key.
  const auto with_id = [&](const std::string& id) {
    std::string text = file;
    // Replaces the four characters "p1" with its quotes. The id must change along with the folder,
    // because a save follows the id in the record and would otherwise land on p1.
    text.replace(text.find("\"p1\""), 4, "\"" + id + "\"");
    return text;
  };
  std::string swapped = with_id("p2");
  // The password field now holds the token's sealed text. It is whole and under the right key, yet
  // must not open in another field. The token itself still opens under the id p2, so the seal is
  // tied to the field and not to the profile.
  swapped.replace(swapped.find(password), password.size(), token);
  std::string damaged = with_id("p3");
  // Starts with the tag, so it is taken for a sealed value and not for a plain one, but the rest
  // cannot be decoded.
  const std::string junk = std::string(secrets::kTag) + "!!notbase64";
  damaged.replace(damaged.find(token), token.size(), junk);
  // An empty key_file means that the current key stays. The case with another key has to come
  // last, as the loop does not set the key back.
  struct Case {
    const char* what;
    std::string id, text, key_file;
    bool token_opens, password_opens;
  } cases[] = {
      {"moved", "p2", swapped, "", true, false},
      {"damaged", "p3", damaged, "", false, true},
      {"foreign key", "p1", file, "other-machine/secrets.key", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // p1 is already on disk from the save at the top of the test.
    if (c.id != "p1") put(box, c.id, c.text);
    if (!c.key_file.empty()) secrets::set_key_file(box / c.key_file);
    auto loaded = load_profile(box / "data", c.id);
    ASSERT_TRUE(loaded) << "the profile stays readable";
    // One closed secret does not affect the other: in the first two cases exactly one of them
    // opens.
    EXPECT_EQ(loaded->sync->token->is_open(), c.token_opens);
    EXPECT_EQ(loaded->gameServer->password.is_open(), c.password_opens);
    EXPECT_EQ(loaded->gameServer->address, "a");

    // Never used, sent or shown in its stored form.
    {
      test::LanguageScope en(true);
      // Code that needs the plain value goes through these two functions, which turn a closed
      // secret into an error for the user.
      auto t = sync_token(*loaded->sync);
      auto pw = game_server_password(*loaded->gameServer);
      EXPECT_EQ(t.has_value(), c.token_opens);
      EXPECT_EQ(pw.has_value(), c.password_opens);
      if (!c.token_opens) {
        EXPECT_EQ(t.error().text(),
                  "This profile's sync token can't be read on this computer: it was saved with another key.");
      }
      if (!c.password_opens) {
        EXPECT_EQ(pw.error().text(),
                  "This profile's game server password can't be read on this computer: it was saved with another key.");
        // The JSON form of the server is refused as a whole, so no caller can pass on an address
        // with an unusable password.
        EXPECT_FALSE(game_server_to_json(*loaded->gameServer));
      }
    }
    const std::string reply = to_profile_reply(*loaded);
    EXPECT_EQ(reply.find(secrets::kTag), std::string::npos) << reply;

    // A save after any change writes the unopened text back exactly as it was.
    loaded->name = "renamed";
    ASSERT_TRUE(save_profile(box / "data", *loaded));
    auto saved = json::clean(*json::parse(box.read("data/profiles/" + c.id + "/profile.json")));
    auto before = json::clean(*json::parse(c.text));
    // Only closed values have to match the old text. A value that did open is sealed anew by the
    // save, so its text is not compared.
    if (!c.token_opens) {
      EXPECT_EQ(saved["sync"]["token"], before["sync"]["token"]);
    }
    if (!c.password_opens) {
      EXPECT_EQ(saved["gameServer"]["password"], before["gameServer"]["password"]);
    }
  }
  EXPECT_FALSE(fs::exists(box / "other-machine/secrets.key")) << "reading makes no key";

  // Back under the key that sealed them, the secrets open again.
  secrets::set_key_file(box / "config/tovik/secrets.key");
  auto home = load_profile(box / "data", "p1");
  ASSERT_TRUE(home);
  // The name proves that this is the file saved under the other key. That save did not harm the
  // secrets it could not open.
  EXPECT_EQ(home->name, "renamed");
  EXPECT_EQ(sync_token(*home->sync).value(), "tok");
  EXPECT_EQ(game_server_password(*home->gameServer).value(), "pw");
  {
    test::LanguageScope pl(false);
    // Holds the stored text without opening it, the state that loading leaves behind for a damaged
    // value.
    home->sync->token = Secret::unopened(junk);
    EXPECT_EQ(sync_token(*home->sync).error().text(),
              "Nie mogę odczytać tokenu synchronizacji tego profilu na tym komputerze: zapisano go innym kluczem.");
  }
}

TEST(NewProfileTest, NamesAreTrimmedAndCutByCharacters) {
  test::Sandbox box;
  // The letter takes two bytes in UTF-8, so this is 60 characters in 120 bytes. A cut by bytes
  // would keep only half of them.
  std::string polish60;
  for (int i = 0; i < 60; ++i) polish60 += "ż";
  // Trimming comes before the cut and is not repeated. In the last case 59 letters, a blank and
  // "b" make 61 characters; the cut drops the "b" and the blank stays at the end. The second case
  // shows that no-break and ideographic spaces are trimmed too.
  struct Case {
    std::string given, stored;
  } cases[] = {
      {"  Word  ", "Word"},
      {"\u00A0\tName\u3000", "Name"},
      {std::string(100, 'x'), std::string(60, 'x')},
      {polish60 + "ą", polish60},
      {std::string(59, 'a') + " b", std::string(59, 'a') + " "},
  };
  for (const auto& c : cases) {
    auto p = new_profile(box / "data", c.given);
    ASSERT_TRUE(p) << c.given;
    EXPECT_EQ(p->name, c.stored);
    // Read back from disk, since new_profile saves the record before it returns.
    EXPECT_EQ(load_profile(box / "data", p->id)->name, c.stored);
  }
}

TEST(NewProfileTest, FreshRecordWithRandomIdAndTime) {
  test::Sandbox box;
  // Time texts of one form sort as their times do, so the creation time lies between these.
  const std::string before = now_rfc3339();
  auto p = new_profile(box / "data", "Mods");
  const std::string after = now_rfc3339();
  ASSERT_TRUE(p);
  // Twelve lower-case hex digits, which also satisfy the rule for ids in profile_dir.
  ASSERT_EQ(p->id.size(), 12u);
  EXPECT_EQ(p->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_LE(before, p->createdAt);
  EXPECT_LE(p->createdAt, after);
  EXPECT_TRUE(p->createdAt.ends_with("+00:00"));
  auto v = json::clean(*json::parse(box.read("data/profiles/" + p->id + "/profile.json")));
  EXPECT_EQ(v["mods"], json::Value::array());
  EXPECT_EQ(v["serverExclude"], json::Value::array());
  EXPECT_TRUE(v["sync"].is_null());
  EXPECT_TRUE(v["gameServer"].is_null());
  EXPECT_EQ(v["autoConnect"], true);
  // Names need not be unique: a second profile called "Mods" is made under an id of its own.
  EXPECT_NE(new_profile(box / "data", "Mods")->id, p->id);
}

TEST(NewProfileTest, ATakenIdIsDrawnAgainAndNothingIsOverwritten) {
  test::Sandbox box;
  // The folder name is what makes an id taken. The record inside says "p1", and that does not
  // matter here.
  put(box, "aaaaaaaaaaaa", kMinimal);
  const std::string taken = box.read("data/profiles/aaaaaaaaaaaa/profile.json");
  std::vector<std::string> draws = {"aaaaaaaaaaaa", "aaaaaaaaaaaa", "bbbbbbbbbbbb"};
  size_t next = 0;
  // The third argument replaces the random source of ids. at() throws if more than the three
  // listed draws are asked for, so a loop that went on would fail the test.
  auto p = new_profile(box / "data", "New", [&]() -> Result<std::string> { return draws.at(next++); });
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->id, "bbbbbbbbbbbb");
  // Two draws hit the taken id and the third was free.
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(box.read("data/profiles/aaaaaaaaaaaa/profile.json"), taken);
  EXPECT_EQ(load_profile(box / "data", "bbbbbbbbbbbb")->name, "New");

  // A source that only ever repeats a taken id gives up; one that fails is answered.
  int calls = 0;
  auto stuck = new_profile(box / "data", "New", [&]() -> Result<std::string> {
    ++calls;
    return std::string("aaaaaaaaaaaa");
  });
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().kind(), ErrorKind::Io);
  // The number of draws is limited to 17, so a source that keeps repeating itself ends in an error
  // and not in an endless loop. Changing the limit means changing this number.
  EXPECT_EQ(calls, 17);
  auto broken =
      new_profile(box / "data", "New", [] { return Result<std::string>(fail(AppError::io("no randomness"))); });
  ASSERT_FALSE(broken);
  // The source's own error is passed on unchanged, and no further id is drawn in its place.
  EXPECT_EQ(broken.error().detail(), "no randomness");
  EXPECT_EQ(box.read("data/profiles/aaaaaaaaaaaa/profile.json"), taken);
  // The taken folder and "bbbbbbbbbbbb": the two failed attempts left no profile behind.
  EXPECT_EQ(list_profiles(box / "data")->size(), 2u);
}

TEST(NewProfileTest, BlankNamesAreRefusedWithoutAFolder) {
  test::Sandbox box;
  // The last name mixes a tab, a no-break space and an em space, so blank is meant in the Unicode
  // sense.
  for (const char* name : {"", "   ", "\t\u00A0 \u2003"}) {
    test::LanguageScope english(true);
    auto p = new_profile(box / "data", name);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "Enter a profile name");
    test::LanguageScope polish(false);
    EXPECT_EQ(new_profile(box / "data", name).error().text(), "Podaj nazwę profilu");
  }
  // The name is checked before anything is made, so not even the parent folder appears.
  EXPECT_FALSE(fs::exists(box / "data/profiles"));
}

TEST(GameServerRulesTest, AddressAndPasswordRules) {
  test::LanguageScope english(true);
  const std::string bad_address =
      "The server address may only contain letters, digits, dots, hyphens and a colon before the port";
  const std::string bad_password = "Invalid server password";
  // Each of these letters takes two bytes: 64 of them make 128 bytes, 65 make 130. Together with
  // the cases of 128 and 129 plain letters this shows that the password limit is 128 bytes, not
  // characters.
  std::string two_byte_64, two_byte_65;
  for (int i = 0; i < 64; ++i) two_byte_64 += "\u0142";
  two_byte_65 = two_byte_64 + "\u0142";
  // With stored and error both empty, the input is accepted and means that no server is set.
  // Addresses may have up to 255 characters and are judged after trimming, so the case with blanks
  // before "--doorstop-enabled" is still refused for its leading hyphen. Passwords may hold blanks
  // inside, but no control characters, including DEL and the range that ends at U+009F.
  struct Case {
    std::string address, password;
    std::optional<GameServer> stored;  // when accepted
    std::string error;                 // when refused
  } cases[] = {
      {"", "", std::nullopt, ""},
      {" \t\u00A0", "\n", std::nullopt, ""},  // blank address: the password is not looked at
      {" play.example.com:2456 ", "  pw  ", GameServer{"play.example.com:2456", "pw"}, ""},
      {"[fe80::1]:2456", "", GameServer{"[fe80::1]:2456", ""}, ""},
      {"my_host-1.lan:2456", "a b\u00A0c", GameServer{"my_host-1.lan:2456", "a b\u00A0c"}, ""},
      {std::string(255, 'a'), std::string(128, 'p'), GameServer{std::string(255, 'a'), std::string(128, 'p')}, ""},
      {"h", two_byte_64, GameServer{"h", two_byte_64}, ""},
      {std::string(256, 'a'), "", std::nullopt, bad_address},
      {"two words", "", std::nullopt, bad_address},
      {"host/path", "", std::nullopt, bad_address},
      {"-host", "", std::nullopt, bad_address},
      {"  --doorstop-enabled", "", std::nullopt, bad_address},
      {"h\u00F3st", "", std::nullopt, bad_address},
      {"host;x", std::string(200, 'p'), std::nullopt, bad_address},  // the address is checked first
      {"host", std::string(129, 'p'), std::nullopt, bad_password},
      {"host", two_byte_65, std::nullopt, bad_password},
      {"host", "a\tb", std::nullopt, bad_password},
      {"host", "a\nb", std::nullopt, bad_password},
      {"host",
       "a\x7f"
       "b",
       std::nullopt, bad_password},
      {"host", "a\u0085b", std::nullopt, bad_password},
      {"host", "a\u009Fb", std::nullopt, bad_password},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " / " + c.password);
    auto r = checked_game_server(c.address, c.password);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    // There are two layers: the outer result says whether the input was accepted, the inner
    // optional whether it names a server.
    ASSERT_EQ(r->has_value(), c.stored.has_value());
    if (c.stored) {
      EXPECT_EQ((*r)->address, c.stored->address);
      EXPECT_EQ((*r)->password, c.stored->password);
    }
  }
  test::LanguageScope polish(false);
  EXPECT_EQ(checked_game_server("a b", "").error().text(),
            "Adres serwera może mieć tylko litery, cyfry, kropki, myślniki i dwukropek przed portem");
  // The leading tabs are trimmed away, so the refusal comes from the control character at the end.
  EXPECT_EQ(checked_game_server("a", "\t\tx\x01").error().text(), "Nieprawidłowe hasło serwera");
}
