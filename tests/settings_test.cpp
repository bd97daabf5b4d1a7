/*
 * Tests loading, saving and checking the settings, and finding Steam and the game on disk. The
 * first tests call the settings functions on files in a sandbox, and later ones send commands
 * through a harness and compare its answers with the stored file. Loading fills a missing Steam
 * path by detection, so tests that expect the defaults first make a FakeHome, which keeps the real
 * HOME and ProgramFiles variables out of the result.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "core/util.hpp"
#include "settings/settings.hpp"
#include "support/harness.hpp"

using namespace tovik;

namespace {

// Sets or clears environment variables for one scope.
class EnvScope {
 public:
  // Only the first call for a name records the old value, so a test may set the same variable
  // again and the destructor still restores what was there before the scope.
  void set(const std::string& name, std::optional<std::string> value) {
    if (!old_.contains(name)) {
      const char* v = std::getenv(name.c_str());
      // The text is copied because setenv may invalidate the pointer that getenv returned.
      old_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  // Every name here is already in `old_`, so set() adds nothing to the map while the loop walks
  // it.
  ~EnvScope() {
    for (auto& [name, value] : old_) set(name, value);
  }

 private:
  // nullopt means the variable was not set, and it is unset again at the end.
  std::map<std::string, std::optional<std::string>> old_;
};

// A machine whose only Steam folders are under a fake HOME in the sandbox.
struct FakeHome {
  explicit FakeHome(const test::Sandbox& box) : home(box / "home") {
    fs::create_directories(home);
    env.set("HOME", home.string());
    env.set("ProgramFiles(x86)", std::nullopt);
    env.set("ProgramFiles", std::nullopt);
  }
  fs::path home;
  // Tests declare the sandbox before this object, so the variables are restored before the sandbox
  // goes away.
  EnvScope env;
};

// The exact text of a file with default settings: key order, two-space indent and no newline at
// the end all count.
const std::string kDefaultsFile =
    "{\n  \"gameDir\": null,\n  \"steamExe\": null,\n  \"syncServer\": \"" + std::string(kDefaultSyncServer) +
    "\",\n  \"autoSync\": true,\n  \"notify\": true,\n  \"lastProfile\": null,\n  \"language\": null\n}";

// Comparing the written form covers every key of the file at once, including a detected
// `steamExe`, which must be null here.
bool is_defaults(const Settings& s) { return json::pretty(settings_to_json(s)) == kDefaultsFile; }

}  // namespace

TEST(SettingsFileTest, GoldenFileRoundTripsByteForByte) {
  test::Sandbox box;
  FakeHome fake(box);
  std::string golden = test::fixture("settings/full.json");
  box.write("data/settings.json", golden);
  Settings s = load_settings(box / "data");
  EXPECT_EQ(s.steamExe, "C:\\Program Files (x86)\\Steam\\steam.exe");
  EXPECT_FALSE(s.autoSync);
  ASSERT_TRUE(write_settings(box / "data", s));
  EXPECT_EQ(box.read("data/settings.json"), golden);
  EXPECT_FALSE(fs::exists(box / "data/settings.json.tmp"));
}

TEST(SettingsFileTest, UnreadableFilesGiveTheDefaultsAndStayUntouched) {
  test::Sandbox box;
  FakeHome fake(box);
  // Most entries carry a value that differs from the default, such as `notify` false, so keeping
  // even a part of a refused file would show. null is refused for `autoSync` and `syncServer`,
  // though the defaults write it for other keys.
  const char* cases[] = {
      "{\"autoSync\": false,}",
      "{\"notify\": false, \"notify\": false}",
      "\xEF\xBB\xBF{\"notify\": false}",
      "{\"autoSync\": null}",
      "{\"syncServer\": null}",
      "{\"notify\": false} {}",
      "{\"notify\": \"false\"}",
      "[\"notify\"]",
      "{\"gameDir\": \"\xC3\"}",
      "",
  };
  for (const char* text : cases) {
    box.write("data/settings.json", text);
    EXPECT_TRUE(is_defaults(load_settings(box / "data"))) << text;
    // Loading must not replace a damaged file with the defaults, or the user's text would be lost.
    EXPECT_EQ(box.read("data/settings.json"), text);
  }
}

TEST(SettingsFileTest, MissingKeysTakeTheirDefaults) {
  test::Sandbox box;
  FakeHome fake(box);
  box.write("data/settings.json", R"({"language": "en", "unknown": {"a": [1]}})");
  Settings s = load_settings(box / "data");
  EXPECT_EQ(s.language, "en");
  // With the one known key taken out, the rest must equal the defaults, which also shows that the
  // unknown key was ignored.
  s.language.reset();
  EXPECT_TRUE(is_defaults(s));

  // The server is blank even though it holds a no-break space (U+00A0), so trimming must know more
  // than ASCII spaces.
  box.write("data/settings.json", R"({"syncServer": " \u00a0 ", "steamExe": ""})");
  s = load_settings(box / "data");
  EXPECT_EQ(s.syncServer, kDefaultSyncServer);
  EXPECT_EQ(s.steamExe, "") << "a present steamExe is not detected again";
}

TEST(SettingsFileTest, NormalizeServerUrl) {
  test::LanguageScope english(true);
  struct Case {
    const char* given;
    const char* result;  // nullptr: refused
  } cases[] = {
      {"  https://sync.example.test///  ", "https://sync.example.test"},
      {"http://x", "http://x"},
      {"https://host:8443/base/", "https://host:8443/base"},
      {"HTTPS://host", nullptr},
      {"ftp://host", nullptr},
      {"http://", nullptr},
      {"https:///", nullptr},
      {"host", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = normalize_server_url(c.given);
    // value_or turns an unexpected refusal into a plain mismatch that names the input.
    if (c.result) {
      EXPECT_EQ(r.value_or("<refused>"), c.result) << c.given;
    } else {
      ASSERT_FALSE(r) << c.given;
      EXPECT_EQ(r.error().text(), "The server address must start with http:// or https://");
    }
  }
  // The message follows the innermost language scope, so the same refusal now reads in Polish.
  test::LanguageScope polish(false);
  EXPECT_EQ(normalize_server_url("x").error().text(), "Adres serwera musi zaczynać się od http:// albo https://");
}

TEST(SettingsCommandsTest, SaveStoresWhatThePageSent) {
  test::Harness h;
  FakeHome fake(h.box);
  auto answer = h.ok("save_settings", R"({"settings":{}})");
  EXPECT_EQ(json::pretty(answer), kDefaultsFile);
  EXPECT_EQ(h.box.read("data/settings.json"), kDefaultsFile);

  answer = h.ok("save_settings", R"({"settings":{"syncServer":"  https://s.test//  ","lastProfile":"p1"}})");
  EXPECT_EQ(answer["syncServer"], "https://s.test");
  EXPECT_EQ(load_settings(h.data_dir()).syncServer, "https://s.test");
  EXPECT_EQ(load_settings(h.data_dir()).lastProfile, "p1");

  // A blank server is stored and answered as sent, not refused like other text without a scheme.
  // Only loading turns it into the default server.
  answer = h.ok("save_settings", R"({"settings":{"syncServer":"   "}})");
  EXPECT_EQ(answer["syncServer"], "   ");
  EXPECT_NE(h.box.read("data/settings.json").find("\"syncServer\": \"   \""), std::string::npos);
  EXPECT_EQ(load_settings(h.data_dir()).syncServer, kDefaultSyncServer);
  // The compact form has no space after the colon, unlike the pretty text searched for in the
  // file.
  EXPECT_EQ(json::compact(h.ok("get_settings")).find(R"("syncServer":"   ")"), std::string::npos);
}

TEST(SettingsCommandsTest, SaveRefusals) {
  test::Harness h;
  FakeHome fake(h.box);
  test::LanguageScope english(true);
  // Stores a value that is not a default, so a refused save that still wrote something would
  // change the file.
  h.ok("save_settings", R"({"settings":{"language":"pl"}})");
  std::string before = h.box.read("data/settings.json");
  // Columns count from 1 over the whole argument text and point at the last character of the
  // offending token. In the duplicate case the second "notify" fills columns 28 to 35, and in the
  // null case `null` fills 25 to 28.
  struct Case {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({"settings":{"syncServer":"sync.test"}})", "The server address must start with http:// or https://"},
      {R"({"settings":{"notify":true,"notify":false}})",
       "invalid args `settings` for command `save_settings`: duplicate field `notify` at line 1 column 35"},
      {R"({"settings":{"autoSync":null}})",
       "invalid args `settings` for command `save_settings`: invalid type: null, expected a boolean at line 1 column 28"},
      {R"({"settings":[]})",
       "invalid args `settings` for command `save_settings`: invalid type: sequence, expected struct Settings"},
      {"{}", "invalid args `settings` for command `save_settings`: command save_settings missing required key settings"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.error("save_settings", c.args), c.error) << c.args;
  EXPECT_EQ(h.box.read("data/settings.json"), before);
}

TEST(SettingsCommandsTest, SaveThatCannotWriteReportsAFileErrorAndKeepsTheOldFileWhole) {
  test::Harness h;
  test::LanguageScope english(true);
  h.ok("save_settings", R"({"settings":{"language":"en","notify":false}})");
  const std::string before = h.box.read("data/settings.json");
  // A directory under the temporary file's name makes opening that file fail, even for root,
  // before settings.json is touched.
  fs::create_directories(h.data_dir() / "settings.json.tmp");
  EXPECT_TRUE(h.error("save_settings", R"({"settings":{"language":"pl"}})").starts_with("File error: "));
  EXPECT_EQ(h.box.read("data/settings.json"), before);
  EXPECT_EQ(load_settings(h.data_dir()).language, "en");
}

TEST(GameDetectionTest, SteamRootsKeepTheirOrder) {
  test::Sandbox box;
  FakeHome fake(box);
  fake.env.set("ProgramFiles(x86)", "/pf86");
  fake.env.set("ProgramFiles", "/pf");
  auto roots = steam_roots();
  std::vector<fs::path> expected{"/pf86/Steam",
                                 "/pf/Steam",
                                 "C:\\Program Files (x86)\\Steam",
                                 "C:\\Program Files\\Steam",
                                 fake.home / ".steam/steam",
                                 fake.home / ".local/share/Steam"};
  EXPECT_EQ(roots, expected);
  // Without HOME both home folders drop out, and a ProgramFiles value that is not valid UTF-8
  // drops only its own entry. The two fixed C: folders do not depend on the environment.
  fake.env.set("HOME", std::nullopt);
  fake.env.set("ProgramFiles", "/bad\xFF");
  EXPECT_EQ(steam_roots(), (std::vector<fs::path>{"/pf86/Steam", "C:\\Program Files (x86)\\Steam",
                                                  "C:\\Program Files\\Steam"}));
}

TEST(GameDetectionTest, LibraryLines) {
  // Only lines whose first word is exactly "path" count, so "paths" and "Path" are passed over.
  // Doubled backslashes become single, a value without quotes is trimmed, and a line with no value
  // gives an empty string.
  std::string vdf =
      "\"libraryfolders\"\r\n{\r\n\t\"0\"\r\n\t{\r\n"
      "\t\t\"path\"\t\t\"C:\\\\Program Files (x86)\\\\Steam\"\r\n"
      "\t\t\"label\"\t\t\"\"\r\n\t}\r\n"
      "\t\"1\"\r\n\t{\r\n\t\t\"path\"\t\t\"D:\\\\Games\\\\SteamLibrary\"\r\n\t}\r\n"
      "  \"path\"   E:\\\\plain  \n"
      "\"path\"\n"
      "\"paths\"\t\"F:\\\\x\"\n"
      "\"Path\"\t\"G:\\\\x\"\n"
      "}";
  // Each call moves `rest` past what it has read, until nullopt ends the loop. It is a view into
  // `vdf`, which must stay alive.
  std::string_view rest = vdf;
  std::vector<std::string> got;
  while (auto lib = next_library_path(rest)) got.push_back(*lib);
  EXPECT_EQ(got, (std::vector<std::string>{"C:\\Program Files (x86)\\Steam", "D:\\Games\\SteamLibrary",
                                           "E:\\plain", ""}));
}

TEST(GameDetectionTest, FindsTheGameInASecondLibrary) {
  test::Harness h;
  FakeHome fake(h.box);
  EXPECT_TRUE(h.ok("detect_game").is_null());
  auto s = h.ok("get_settings");
  EXPECT_TRUE(s["gameDir"].is_null());
  EXPECT_TRUE(s["steamExe"].is_null());

  // The first root lists a library whose folder name holds a backslash, written doubled.
  fs::path root = fake.home / ".steam/steam";
  // One real backslash: on a POSIX system it is an ordinary character in a folder name, not a
  // separator.
  fs::path library = h.box / "lib\\two";
  h.box.write("home/.steam/steam/steam.exe", "");
  h.box.write("home/.steam/steam/steamapps/libraryfolders.vdf",
              "\"libraryfolders\"\r\n{\r\n\t\"0\"\r\n\t{\r\n\t\t\"path\"\t\t\"" + path_text(root) +
                  "\"\r\n\t}\r\n\t\"1\"\r\n\t{\r\n\t\t\"path\"\t\t\"" + path_text(h.box / "lib\\\\two") +
                  "\"\r\n\t}\r\n}\r\n");
  h.box.write("lib\\two/steamapps/common/Valheim/valheim.exe", "");
  fs::path game = library / "steamapps/common/Valheim";
  // The first library listed is the Steam root itself, which has no game, so the search has to go
  // on to the second.
  EXPECT_EQ(find_game_dir(), game);
  EXPECT_EQ(h.ok("detect_game"), path_text(game));

  s = h.ok("get_settings");
  EXPECT_EQ(s["gameDir"], path_text(game));
  EXPECT_EQ(s["steamExe"], path_text(root / "steam.exe"));
  EXPECT_FALSE(fs::exists(h.data_dir() / "settings.json")) << "detection is not written back";

  // A game folder in the settings wins over detection.
  h.ok("save_settings", R"({"settings":{"gameDir":"/mine"}})");
  EXPECT_EQ(h.ok("get_settings")["gameDir"], "/mine");
}
