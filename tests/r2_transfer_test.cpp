// r2modman codes on Thunderstore's legacy profile service: storing and fetching them, and the
// export and import commands end to end against a loopback Thunderstore.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/http.hpp"
#include "core/util.hpp"
#include "support/package_site.hpp"
#include "support/sandbox.hpp"
#include "support/thunderstore_fixture.hpp"
#include "support/zip_writer.hpp"
#include "sync/r2_code.hpp"
#include "sync/r2_service.hpp"

using namespace tovik;
using namespace tovik::test;

namespace {

// Checks r2modman codes on two levels against a site that runs inside the test. ServiceTest calls
// store_r2_code and fetch_r2_code directly, while R2Test runs the r2_export_code and
// r2_import_code commands and then looks at the saved profiles, the files, the events and the
// requests the site counted. A test first sets the site's archives and replies, then makes the
// call, then compares. A reply or status set on the site stays in force for later calls, so tests
// that go on to a normal fetch set it back to 0. Error texts are compared word for word, so the
// language is fixed by a LanguageScope.
struct ServiceTest : ::testing::Test {
  LanguageScope english{true};
  ThunderstoreFixture site;
  // Members are initialized in the order they are declared, so the client has to stay below the
  // site whose options it takes. They are destroyed in reverse, so the client also goes before the
  // site.
  std::shared_ptr<HttpClient> client = HttpClient::create(site.client_options()).value();
};

TEST_F(ServiceTest, StoresACodeAndFetchesItBackThroughTheRedirect) {
  const std::string code = "#r2modman\nUEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==";
  auto key = store_r2_code(*client, code);
  ASSERT_TRUE(key.has_value()) << key.error().text();
  auto creates = site.legacy_creates();
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].content_type, "application/octet-stream");
  EXPECT_EQ(creates[0].body, code);

  auto back = fetch_r2_code(*client, *key);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, code);
  // The site's address answered with a redirect; the text came from the download host.
  EXPECT_EQ(site.requests(std::string(ThunderstoreFixture::kLegacyGetPrefix) + *key + "/"), 1);
  EXPECT_EQ(site.requests("/live/modpacks/legacyprofile/" + *key), 1);
}

TEST_F(ServiceTest, TheStoredKeyIsReadStrictly) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // the key, or the error text
    // Chooses the comparison: for true, want is the whole key; for false, it is only the start of
    // the error text.
    bool ok;
  };
  // Statuses up to 399 in this table are read for a key, while 404 fails on the status alone
  // although its body holds a valid key. In the last case the filler is already as long as the
  // limit, and the ten bytes of JSON around it take the reply past it.
  const std::vector<Case> cases = {
      {200, R"({"key":"abc-123","expires":"2030-01-01"})", "abc-123", true},
      {201, R"({"key":"k"})", "k", true},
      {399, R"({"key":"k"})", "k", true},
      {404, R"({"key":"k"})",
       "Network error: HTTP status 404 for url (https://thunderstore.io/api/experimental/legacyprofile/create/)",
       false},
      {500, "oops",
       "Network error: HTTP status 500 for url (https://thunderstore.io/api/experimental/legacyprofile/create/)",
       false},
      {200, "<html>", "Network error: error decoding response body:", false},
      {200, R"({"key":"a"} x)", "Network error: error decoding response body:", false},
      {200, R"({"key":"a","key":"b"})", "Network error: error decoding response body: duplicate field `key`", false},
      {200, R"({"code":"a"})", "Network error: error decoding response body: missing field `key`", false},
      {200, R"({"key":7})", "Network error: error decoding response body: invalid type: integer `7`", false},
      {200, R"(["a"])", "Network error: error decoding response body: invalid type: sequence", false},
      {200, R"({"key":")" + std::string(kMaxLegacyKeyReplyBytes, 'a') + R"("})",
       "Network error: error decoding response body: larger than 1048576 bytes", false},
  };
  for (const Case& c : cases) {
    // The label is cut to 40 characters because one body is longer than a mebibyte.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 40));
    site.set_legacy_create_reply(c.status, c.body);
    auto key = store_r2_code(*client, "#r2modman\nAAAA");
    if (c.ok) {
      ASSERT_TRUE(key.has_value()) << key.error().text();
      EXPECT_EQ(*key, c.want);
    } else {
      ASSERT_FALSE(key.has_value()) << *key;
      EXPECT_EQ(key.error().kind(), ErrorKind::Http);
      // Only the start is compared, since for a reply such as "<html>" the table gives just the
      // fixed part before the parser's own detail.
      EXPECT_TRUE(key.error().text().starts_with(c.want)) << key.error().text();
    }
  }
}

TEST(ServiceRedirect, AStoredCodeIsNeverSentOnToAnotherHost) {
  LanguageScope english(true);
  HttpsServer site;
  // Atomic because the handler runs on a server thread while the test thread reads the count at
  // the end.
  std::atomic<int> elsewhere = 0;
  site.routes().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Host") != "thunderstore.io") {
      ++elsewhere;
      // The other host would answer with a perfectly good key, so a client that followed the
      // redirect would succeed and fail the test on the missing error as well as on the count.
      res.set_content(R"({"key":"k"})", "application/json");
      return;
    }
    // A 307 asks for the same method and body to be repeated at the new address, so following it
    // would hand the code itself to the second host.
    res.status = 307;
    res.set_header("Location", "https://gcdn.thunderstore.io/take");
  });
  site.start();
  auto client = HttpClient::create(site.client_options()).value();
  auto key = store_r2_code(*client, "#r2modman\nAAAA");
  ASSERT_FALSE(key.has_value()) << *key;
  EXPECT_EQ(key.error().text(),
            "Network error: HTTP status 307 for url (https://thunderstore.io/api/experimental/legacyprofile/create/)");
  EXPECT_EQ(elsewhere, 0);
}

TEST_F(ServiceTest, FetchingTellsAnUnknownKeyFromAFailure) {
  for (bool en : {true, false}) {
    // The last pass is in Polish, yet the checks after the loop expect English texts: they depend
    // on this scope giving the previous language back at the end of each pass.
    LanguageScope lang(en);
    auto unknown = fetch_r2_code(*client, "no-such-key");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().text(), en ? "The code has expired or doesn't exist - ask for a new one"
                                         : "Kod wygasł albo nie istnieje - poproś o nowy");
  }
  site.set_legacy_get_status(503);
  auto down = fetch_r2_code(*client, "k");
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().text(),
            "Network error: HTTP status 503 for url (https://thunderstore.io/api/experimental/legacyprofile/get/k/)");
  // Zero takes the forced status away, so the site answers from its stored profiles again.
  site.set_legacy_get_status(0);

  // The literal is split because a hex escape takes in every hex digit that follows, and "A" is
  // one: joined up, "\xfeAAAA" would be a single escape that is too large.
  site.put_legacy_profile("bytes",
                          "#r2modman\n\xff\xfe"
                          "AAAA");
  // Bytes that are not UTF-8 do not fail the fetch. Each of the two becomes its own replacement
  // character, written here as the three bytes EF BF BD.
  EXPECT_EQ(fetch_r2_code(*client, "bytes").value(),
            "#r2modman\n\xEF\xBF\xBD\xEF\xBF\xBD"
            "AAAA");

  HttpOptions closed;
  // Sends the connection to loopback port 1, where nothing is expected to listen, so the request
  // fails before there is a status to report.
  closed.connect_to = {"thunderstore.io:443:127.0.0.1:1"};
  auto offline = HttpClient::create(closed).value();
  auto unreachable = fetch_r2_code(*offline, "k");
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().text().starts_with("Network error: error sending request"))
      << unreachable.error().text();
}

// ---- The commands ----

struct R2Test : ::testing::Test, PackageSite {
  LanguageScope english{true};

  // Own-A 1.2.3 and 1.0.0, Own-B 0.1.0 (shipping its own config file), the loader pack.
  void publish_site() {
    add("denikson", "BepInExPack_Valheim", {{"5.4.2202"}});
    add("Own", "A", {{"1.2.3"}, {"1.0.0"}});
    ZipWriter b;
    b.add("B.dll", "B 0.1.0").add("config/Own.B.cfg", "shipped = true\n");
    // B gets an archive built by hand so that it ships a config file; the import tests use it to
    // show that the code's copy wins over the package's.
    add("Own", "B", {{"0.1.0", {}, site.add_archive("Own", "B", "0.1.0", b.bytes())}});
    publish();
  }
  // A profile folder as a user leaves it: the mods' records and a config folder.
  Profile make_profile(const std::string& name, std::vector<ModEntry> mods) {
    Profile p;
    // The folder comes from the fixture's current id, not from an argument. A test that wants a
    // second profile has to change id first, or it overwrites the one before. Only the record is
    // saved: no mod files exist on disk, and the export does not need them.
    p.id = id;
    p.name = name;
    p.createdAt = "2025-01-01T00:00:00+00:00";
    p.mods = std::move(mods);
    // An EXPECT because the ASSERT macros return without a value, which a function returning a
    // Profile cannot do.
    EXPECT_TRUE(save_profile(h.data_dir(), p));
    return p;
  }
  void write_config(const std::string& rel, const std::string& content) {
    h.box.write("data/profiles/" + id + "/BepInEx/config/" + rel, content);
  }
  std::string export_key(const std::string& profile_id) {
    // The id is pasted into the JSON as it is, so it must hold nothing that needs escaping. The
    // import helpers build their JSON from a value instead, as their keys may hold line breaks and
    // other odd characters.
    return h.ok("r2_export_code", R"({"profileId":")" + profile_id + R"("})").get<std::string>();
  }
  json::Value import(const std::string& key) {
    return h.ok("r2_import_code", json::compact(json::Value{{"code", key}}));
  }
  std::string import_error(const std::string& key) {
    return h.error("r2_import_code", json::compact(json::Value{{"code", key}}));
  }
  std::vector<std::string> profile_ids() {
    std::vector<std::string> out;
    // Kept in a variable because a loop directly over the value() of a temporary result would read
    // a list that is already destroyed.
    auto profiles = list_profiles(h.data_dir()).value();
    for (const auto& p : profiles) out.push_back(p.id);
    return out;
  }
  std::string read_in(const std::string& profile_id, const std::string& rel) {
    return h.box.read("data/profiles/" + profile_id + "/" + rel);
  }
  static ModEntry custom_mod() {
    ModEntry m = mod("Custom-Thing");
    // Having a custom file is what keeps this mod out of an exported list.
    m.custom = CustomFile{"Thing.dll", std::string(64, 'a'), 10};
    return m;
  }
};

TEST_F(R2Test, ExportsTheGoldenCodes) {
  ModEntry server = mod("Own-Server", "2.0.0");
  server.fromServer = true;
  ModEntry extra = mod("Own-Extra", "3.0.0");
  extra.localExtra = true;
  // Seven mods go in and four come out. The custom one is left out, and so are "1.2" and
  // "1.2.3-beta", since a code holds a version as exactly three numbers. A disabled mod stays,
  // marked as off, and the fromServer and localExtra flags do not keep a mod out.
  make_profile("Drużyna", {mod("Own-A", "1.2.3"), mod("Own-B", "0.1.0", false), custom_mod(), mod("Own-Two", "1.2"),
                           mod("Own-Suffix", "1.2.3-beta"), server, extra});
  write_config("BepInEx.cfg", "[Logging]\nEnabled = true\n");
  write_config("sub/Łódź.cfg", "x = 1\n");
  write_config("sub/deeper/y.cfg", "");

  const std::string key = export_key(id);
  EXPECT_TRUE(h.sink->events().empty()) << "the export sends no events";
  auto creates = site.legacy_creates();
  ASSERT_EQ(creates.size(), 1u);
  const std::string code = creates[0].body;
  EXPECT_EQ(site.legacy_profile(key), code);
  // The whole text is compared with a stored file, so the archive inside must come out the same on
  // every run: entry order, compression and any time stamps included.
  EXPECT_EQ(code, fixture("r2/export-druzyna.txt"));

  auto back = parse_r2_code(code).value();
  EXPECT_EQ(back.profileName, "Drużyna");
  // The summary helper takes a profile, so the mods read back are put into an otherwise empty one.
  Profile as_read;
  as_read.mods = back.mods;
  EXPECT_EQ(summary(as_read),
            (std::vector<std::string>{"Own-A@1.2.3", "Own-B@0.1.0-off", "Own-Server@2.0.0", "Own-Extra@3.0.0"}));

  // A profile named "true", without mods and without a config folder: export.r2x alone.
  id = "0123456789ab";
  // In YAML a bare true is a boolean, so this name shows whether the writer keeps it as text.
  make_profile("true", {});
  export_key(id);
  EXPECT_EQ(site.legacy_creates().back().body, fixture("r2/code-true.txt"));
}

TEST_F(R2Test, ExportFailuresChangeNothing) {
  // The shape of the id is checked before any lookup: a path such as "../x" is refused as invalid,
  // not reported as a missing profile.
  EXPECT_EQ(h.error("r2_export_code", R"({"profileId":"../x"})"), "Invalid profile ID");
  EXPECT_EQ(h.error("r2_export_code", R"({"profileId":"nothing-here"})"), "No such profile");
  make_profile("P", {custom_mod()});
  write_config("a.cfg", "a");
  site.set_legacy_create_reply(500, "{}");
  EXPECT_EQ(h.error("r2_export_code", R"({"profileId":")" + id + R"("})"),
            "Network error: HTTP status 500 for url (https://thunderstore.io/api/experimental/legacyprofile/create/)");
  site.set_legacy_create_reply(200, "not json");
  EXPECT_TRUE(h.error("r2_export_code", R"({"profileId":")" + id + R"("})")
                  .starts_with("Network error: error decoding response body"));
  EXPECT_TRUE(h.sink->events().empty());
  // Only custom mods: an empty list, the config files all the same.
  auto code = parse_r2_code(site.legacy_creates().back().body).value();
  EXPECT_TRUE(code.mods.empty());
  auto zip = h.box.write("only-custom.zip", code.archive);
  auto archive = ZipArchive::open(zip).value();
  // The two entries are export.r2x, at index 0, and the config file.
  ASSERT_EQ(archive.size(), 2u);
  EXPECT_EQ(archive.name(1).value(), "BepInEx/config/a.cfg");
}

TEST_F(R2Test, ExportThenImportGivesTheSameModsAndConfigFiles) {
  publish_site();
  make_profile("Wikingowie", {mod("Own-A", "1.2.3"), mod("Own-B", "0.1.0", false)});
  write_config("Own.B.cfg", "shipped = false\n");
  write_config("sub/own.cfg", "x = 2\n");
  const std::string key = export_key(id);
  // Drops any events so far, so that the checks below see only those of the import.
  h.sink->clear();

  // The key is pasted with blanks and a line break around it, which the import has to strip before
  // it judges the key.
  json::Value imported = import("  " + key + "\n");
  const std::string new_id = imported["id"].get<std::string>();
  EXPECT_NE(new_id, id);
  EXPECT_EQ(imported["name"], "Wikingowie");
  Profile p = *load_profile(h.data_dir(), new_id);
  EXPECT_EQ(summary(p), (std::vector<std::string>{"Own-A@1.2.3", "Own-B@0.1.0-off"}));
  // The command's answer has to match the profile as it was saved, not an earlier state from
  // before the mods were installed.
  EXPECT_EQ(json::compact(imported), to_profile_reply(p));
  EXPECT_EQ(read_in(new_id, "BepInEx/plugins/Own-A/A.dll"), "A 1.2.3");
  // A disabled mod is installed like the others, but its library gets the ".old" ending.
  EXPECT_EQ(read_in(new_id, "BepInEx/plugins/Own-B/B.dll.old"), "B 0.1.0");
  // The code's config files, the one a package shipped replaced.
  EXPECT_EQ(read_in(new_id, "BepInEx/config/Own.B.cfg"), "shipped = false\n");
  EXPECT_EQ(read_in(new_id, "BepInEx/config/sub/own.cfg"), "x = 2\n");
  EXPECT_FALSE(fs::exists(h.data_dir() / "profiles" / new_id / "winhttp.dll")) << "no loader pack added";

  auto names = h.sink->names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(h.sink->events().front().payload,
            R"({"label":"Downloading the profile from the code…","done":0,"total":0})");
  EXPECT_EQ(names.back(), "progress-done");

  // A second import of the same key is a profile of its own.
  const std::string second = import(key)["id"].get<std::string>();
  EXPECT_NE(second, new_id);
  EXPECT_EQ(profile_ids().size(), 3u);
}

TEST_F(R2Test, ImportsACodeWrittenTheWayOtherManagersWriteThem) {
  publish_site();
  // Differs from what the export writes in several ways: unknown fields (source, icon), versions
  // both as a block and in braces, and a missing enabled, which counts as on. The entry whose name
  // is not a package name is skipped without failing the import. Own-A asks for 1.0.0 and gets it
  // although 1.2.3 is on the list.
  const std::string yaml =
      "profileName: Z innego menedżera\n"
      "source: elsewhere\n"
      "mods:\n"
      "    - name: Own-A\n"
      "      version:\n"
      "          major: 1\n"
      "          minor: 0\n"
      "          patch: 0\n"
      "      icon: a.png\n"
      "    - name: not a package\n"
      "      version: {major: 1, minor: 0, patch: 0}\n"
      "    - name: Own-B\n"
      "      version: {major: 9, minor: 9, patch: 9}\n"
      "      enabled: false\n";
  ZipWriter zip;
  // Here the config folder sits at the top of the archive, not under BepInEx, and its folder entry
  // comes after the file in it. The file under "elsewhere" belongs to no config folder and must
  // not be unpacked.
  zip.add("export.r2x", yaml).add("config/Own.B.cfg", "from code\n").add_dir("config/").add("elsewhere/x.cfg", "no");
  // Windows line ends after the header and at the end of the text have to be accepted too.
  site.put_legacy_profile("018f-OTHER", "#r2modman\r\n" + base64_encode(zip.bytes()) + "\r\n");

  json::Value imported = import("018f-OTHER");
  const std::string new_id = imported["id"].get<std::string>();
  EXPECT_EQ(imported["name"], "Z innego menedżera");
  // A version the list no longer has falls back to the newest one, and is recorded so.
  EXPECT_EQ(summary(*load_profile(h.data_dir(), new_id)), (std::vector<std::string>{"Own-A@1.0.0", "Own-B@0.1.0-off"}));
  EXPECT_EQ(read_in(new_id, "BepInEx/config/Own.B.cfg"), "from code\n");
  EXPECT_FALSE(fs::exists(h.data_dir() / "profiles" / new_id / "BepInEx/config/x.cfg"));
  EXPECT_FALSE(fs::exists(h.data_dir() / "profiles" / new_id / "BepInEx/config/elsewhere"));
}

TEST_F(R2Test, ImportNamesAndLimits) {
  publish_site();
  struct Case {
    std::string name;
    std::string want;
  };
  // 71 characters, of which 60 are kept: "Ą" and 59 of the 70 x's. "Ą" takes two bytes in UTF-8,
  // so a limit counted in bytes would keep only 58.
  const std::string long_name = "Ą" + std::string(70, 'x');
  // A name that is empty or all blanks, the wide space U+3000 included, gets the fallback name,
  // which is the same in both languages.
  for (const Case& c : std::vector<Case>{{"", "Profil z kodu"},
                                         {" \t\u3000", "Profil z kodu"},
                                         {"  spaced  ", "spaced"},
                                         {long_name, "Ą" + std::string(59, 'x')}}) {
    for (bool en : {true, false}) {
      SCOPED_TRACE(c.name + (en ? " en" : " pl"));
      LanguageScope lang(en);
      auto zip = ZipWriter().add("export.r2x", write_r2_export(R2Export{c.name, {}}).value()).add("config/a.cfg", "a");
      site.put_legacy_profile("named", "#r2modman\n" + base64_encode(zip.bytes()));
      json::Value imported = import("named");
      EXPECT_EQ(imported["name"], c.want);
      // A code without mods still makes a profile and still unpacks its config files.
      EXPECT_TRUE(imported["mods"].empty());
      EXPECT_EQ(read_in(imported["id"].get<std::string>(), "BepInEx/config/a.cfg"), "a");
    }
  }
}

TEST_F(R2Test, ABadKeyIsRefusedBeforeAnyRequest) {
  // The keys accepted elsewhere in these tests are made of ASCII letters, digits and hyphens.
  // Several of the ones here, such as "a/b", ".." and "a%2F", would change the path of the address
  // they are put into.
  for (const std::string key : {"", "  ", "a_b", "a b", "ąb", "a/b", "..", "a%2F"}) {
    SCOPED_TRACE(key);
    h.sink->clear();
    EXPECT_EQ(import_error(key), "Invalid r2modman code");
    // Even a key refused at once sends both events, so whatever shows the progress also learns
    // that it is over.
    EXPECT_EQ(h.sink->names(), (std::vector<std::string>{"progress", "progress-done"}));
  }
  LanguageScope polish(false);
  EXPECT_EQ(import_error("a_b"), "Nieprawidłowy kod r2modman");
  EXPECT_EQ(site.requests(std::string(ThunderstoreFixture::kLegacyGetPrefix) + "a_b/"), 0);
  EXPECT_EQ(site.list_requests(), 0);
}

TEST_F(R2Test, FailuresBeforeTheProfileLeaveNothing) {
  publish_site();
  site.put_legacy_profile("garbage", "#r2modman\nnot base64!");
  site.put_legacy_profile("nolist", "#r2modman\n" + base64_encode(ZipWriter().add("a.txt", "x").bytes()));
  EXPECT_EQ(import_error("missing-key"), "The code has expired or doesn't exist - ask for a new one");
  EXPECT_EQ(import_error("garbage"), "The r2modman code has an invalid format");
  EXPECT_EQ(import_error("nolist"), "The code has no mod list (export.r2x)");
  site.set_legacy_get_status(500);
  // The same key gave a format error above; now the status is reported, because the reply's text
  // is not looked at when the request itself failed.
  EXPECT_TRUE(import_error("garbage").starts_with("Network error: HTTP status 500")) << "a failure, not an expiry";
  site.set_legacy_get_status(0);
  EXPECT_TRUE(profile_ids().empty());
  EXPECT_EQ(h.sink->names(), (std::vector<std::string>{"progress", "progress-done", "progress", "progress-done",
                                                       "progress", "progress-done", "progress", "progress-done"}));
  EXPECT_EQ(site.list_requests(), 0) << "the index is loaded only for a readable code";

  // A huge code is not echoed back whole with the address it went into.
  site.set_legacy_get_status(500);
  // All letters, so the key passes the check on its characters and the failure comes from the
  // request.
  const std::string error = import_error(std::string(5'000, 'A'));
  const std::string address = "https://thunderstore.io/api/experimental/legacyprofile/get/";
  // The address is quoted up to 200 characters in all: its fixed part takes 59, which leaves room
  // for 141 of the 5,000 A's before the ellipsis.
  EXPECT_EQ(error,
            "Network error: HTTP status 500 for url (" + address + std::string(200 - address.size(), 'A') + "…)");
  site.set_legacy_get_status(0);

  // Nor is an unknown anchor of the code's mod list.
  const std::string yaml = "profileName: *" + std::string(5'000, 'n') + "\nmods: []\n";
  site.put_legacy_profile("anchor", "#r2modman\n" + base64_encode(ZipWriter().add("export.r2x", yaml).bytes()));
  EXPECT_EQ(import_error("anchor"),
            "Could not read the mod list: unknown anchor `" + std::string(200, 'n') + "…` at line 1 column 14");
}

TEST_F(R2Test, AFailedInstallKeepsWhatWasInstalledAndWritesNoConfig) {
  publish_site();
  // The missing mod stands between two that can be installed. Mods are installed in the order of
  // the list and the first failure ends the import, so Own-A stays and Own-B is never reached.
  const std::string yaml =
      write_r2_export(R2Export{"Half",
                               {R2Mod{"Own-A", {1, 2, 3}, true}, R2Mod{"Gone-Mod", {1, 0, 0}, true},
                                R2Mod{"Own-B", {0, 1, 0}, true}}})
          .value();
  site.put_legacy_profile(
      "half",
      "#r2modman\n" + base64_encode(ZipWriter().add("export.r2x", yaml).add("BepInEx/config/c.cfg", "c").bytes()));
  EXPECT_EQ(import_error("half"), "Not found on Thunderstore: Gone-Mod");
  auto ids = profile_ids();
  // Once installing has begun, a failure leaves the profile in place, unlike the earlier failures,
  // which leave none.
  ASSERT_EQ(ids.size(), 1u);
  Profile p = *load_profile(h.data_dir(), ids[0]);
  EXPECT_EQ(p.name, "Half");
  EXPECT_EQ(summary(p), (std::vector<std::string>{"Own-A@1.2.3"}));
  EXPECT_FALSE(fs::exists(h.data_dir() / "profiles" / ids[0] / "BepInEx/config/c.cfg"));
  EXPECT_EQ(h.sink->names().back(), "progress-done");
}

TEST_F(R2Test, AFailedConfigUnpackStillSavesTheInstalledMods) {
  publish_site();
  const std::string yaml = write_r2_export(R2Export{"Cfg", {R2Mod{"Own-A", {1, 2, 3}, true}}}).value();
  // The config files are unpacked after the mods, so the entry with the wrong checksum fails the
  // import only when Own-A is already in place.
  site.put_legacy_profile("badcfg", "#r2modman\n" + base64_encode(ZipWriter()
                                                                      .add("export.r2x", yaml)
                                                                      .add("BepInEx/config/good.cfg", "g")
                                                                      .add_bad_crc("BepInEx/config/bad.cfg", "b")
                                                                      .bytes()));
  EXPECT_EQ(import_error("badcfg"), "File error: Invalid checksum");
  auto ids = profile_ids();
  ASSERT_EQ(ids.size(), 1u);
  // Read back from disk: the command answered with an error, yet the profile's record must already
  // list the mod, or its files would lie there without an entry.
  EXPECT_EQ(summary(*load_profile(h.data_dir(), ids[0])), (std::vector<std::string>{"Own-A@1.2.3"}));
  EXPECT_EQ(read_in(ids[0], "BepInEx/plugins/Own-A/A.dll"), "A 1.2.3");
  EXPECT_EQ(h.sink->names().back(), "progress-done");
}

}  // namespace
