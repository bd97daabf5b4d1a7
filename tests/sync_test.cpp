/*
 * Tests how a profile is compared with its shared copy on a sync server, from the bottom up: URL
 * building, judging of HTTP answers, strict reading of the profile JSON, mod list plans, the
 * status report, and last the sync_check command that joins these steps. Plan and status tests
 * work on plain structs; the network tests talk to a SyncFixture server whose profiles, faults and
 * recorded requests they control. Command tests also save a profile in the harness's data folder
 * first. A closing test checks the fixture server's own behaviour, on which the others lean.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/util.hpp"
#include "install/config_snapshot.hpp"
#include "support/harness.hpp"
#include "support/sync_fixture.hpp"
#include "sync/plan.hpp"
#include "sync/remote.hpp"

using namespace tovik;
using namespace tovik::test;

namespace {

// Both have the 64 lowercase characters of a SHA-256 in hex, so they pass the hash check in the
// reader tests. They differ in the first letter because names() prints just that one, as custom(a)
// or custom(b).
const std::string kHash(64, 'a');
const std::string kOtherHash(64, 'b');

ModEntry entry(std::string name, std::string version = "1.0.0") {
  ModEntry m;
  m.fullName = std::move(name);
  m.version = std::move(version);
  return m;
}
ModEntry off(ModEntry m) {
  m.enabled = false;
  return m;
}
ModEntry local(ModEntry m) {
  m.localExtra = true;
  return m;
}
ModEntry layer(ModEntry m) {
  m.fromServer = true;
  return m;
}
// The defaults give one complete record; a test changes the hash or the size alone to show that
// either one makes it a different file.
ModEntry custom(ModEntry m, std::string file = "x.dll", std::string sha = kHash, uint64_t size = 1) {
  m.custom = CustomFile{std::move(file), std::move(sha), size};
  return m;
}

// The server-side counterpart of entry(): plan_mod_lists turns these into ModEntry values, so
// tests state the remote side with rmod() and the expected result through names().
RemoteMod rmod(std::string name, std::string version = "1.0.0") {
  RemoteMod m;
  m.full_name = std::move(name);
  m.version = std::move(version);
  return m;
}
RemoteMod excluded(RemoteMod m) {
  m.excluded = true;
  return m;
}

// "Name@version" plus "-off", "+local", "+server", "+custom(sha prefix)" for a plan's entries.
std::vector<std::string> names(const std::vector<ModEntry>& list) {
  std::vector<std::string> out;
  for (const auto& m : list)
    out.push_back(m.fullName + "@" + m.version + (m.enabled ? "" : "-off") + (m.localExtra ? "+local" : "") +
                  (m.fromServer ? "+server" : "") + (m.custom ? "+custom(" + m.custom->sha256.substr(0, 1) + ")" : ""));
  return out;
}

json::Value wire_mod(const std::string& name, const std::string& version = "1.0.0") {
  return json::Value{{"full_name", name}, {"version", version}};
}

Profile linked(SyncRole role, std::vector<ModEntry> mods, const std::string& server = "https://sync.tovik.test",
               const std::string& code = "CODE") {
  Profile p;
  // args() and config() in SyncCheckTest spell out this same id, so changing it here alone would
  // make the command tests look for a profile that was not saved.
  p.id = "abcdef123456";
  p.name = "P";
  p.createdAt = "2025-01-01T00:00:00+00:00";
  p.mods = std::move(mods);
  p.sync.emplace();
  p.sync->server = server;
  p.sync->code = code;
  p.sync->role = role;
  // Only an owner has a token. Tests that compare it with the server's replace this one by the
  // token that SyncFixture::create returned.
  if (role == SyncRole::Owner) p.sync->token = "secret-token-value";
  return p;
}

}  // namespace

// ---- Addresses -------------------------------------------------------------------------

TEST(SyncAddress, ACodeIsOnePathSegment) {
  // Letters, digits and the marks - . _ ~ stay as they are, other characters are escaped byte by
  // byte, so a two-byte UTF-8 letter becomes two escapes. A code of "." or ".." is escaped
  // although the dot is allowed, since URL handling would take it for a folder step; "..." has no
  // such meaning and passes unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"ABCD1234", "ABCD1234"},
      {"a-b.c_d~", "a-b.c_d~"},
      {"a/b?c#d", "a%2Fb%3Fc%23d"},
      {"a b%", "a%20b%25"},
      {"\xC5\xBC\x01", "%C5%BC%01"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"", ""},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(encode_path_segment(code), want) << code;
  EXPECT_EQ(profile_url("https://s", "a/b"), "https://s/api/profiles/a%2Fb");
  EXPECT_EQ(profile_file_url("https://s", "C", kHash), "https://s/api/profiles/C/files/" + kHash);
  EXPECT_EQ(profile_config_url("http://s:8080", "C"), "http://s:8080/api/profiles/C/config");
}

TEST(SyncAddress, HostileCodesReachTheServerAsOneSegment) {
  SyncFixture fx;
  auto client = HttpClient::create(fx.client_options()).value();
  // The codes hold a path separator, a query mark, a fragment mark and parent steps. Unescaped,
  // these would split the path, cut it short or lead to another resource.
  for (const std::string code : {"a/b?c#d", "..", "x/../../y", "ABCD1234"}) {
    fx.create("Shared", code);
    // Emptied in each round, so that the count of one request below covers this fetch alone.
    fx.clear_requests();
    auto remote = fetch_remote_profile(*client, fx.server(), code);
    ASSERT_TRUE(remote) << code << ": " << remote.error().text();
    EXPECT_EQ(remote->code, code);
    auto requests = fx.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Segments are compared in decoded form: "a/b?c#d" has to arrive as a single element with its
    // slash inside, while the raw target may hold no question mark, which would mean the rest was
    // read as a query.
    EXPECT_EQ(requests[0].segments, std::vector<std::string>{code});
    EXPECT_EQ(requests[0].target.find('?'), std::string::npos) << requests[0].target;
  }
  // Relies on ABCD1234 being last in the list above: the record was cleared at the start of that
  // round, so the last request is its own.
  EXPECT_EQ(fx.requests().back().target, "/api/profiles/ABCD1234") << "an ordinary code is sent as it is";
}

// ---- Answers of the server -------------------------------------------------------------

TEST(SyncResponse, StatusesBecomeTheirMessages) {
  SyncFixture fx;
  fx.create("Shared", "CODE");
  auto client = HttpClient::create(fx.client_options()).value();
  // An empty en means the status passes. An empty pl beside a filled en means the row has no
  // Polish text to compare, and its Polish round is skipped.
  struct Case {
    int status;
    std::string body, content_type;
    std::optional<std::string> en, pl;  // none: passes
  };
  const std::string json = "application/json";
  const Case cases[] = {
      {201, "{}", json, {}, {}},
      {204, "", json, {}, {}},
      {500, R"({"detail":"Disk full"})", json, "Server replied: Disk full", "Serwer odpowiedział: Disk full"},
      {422, R"({"detail":""})", json, "Server replied: ", "Serwer odpowiedział: "},
      {500, R"({"detail":["a"]})", json, "Server replied with code 500", "Serwer odpowiedział kodem 500"},
      {500, R"({"detail":7})", json, "Server replied with code 500", {}},
      {500, R"({"detail":null})", json, "Server replied with code 500", {}},
      {502, "<html><body>Bad gateway</body></html>", "text/html", "Server replied with code 502", {}},
      {500, "", json, "Server replied with code 500", {}},
      {401, R"({"detail":"Not authenticated"})", json, "No permission - only the owner can publish changes",
       "Brak uprawnień - tylko właściciel może publikować zmiany"},
      {403, R"({"detail":"Invalid token"})", json, "No permission - only the owner can publish changes", {}},
      {404, R"({"detail":"Nope"})", json, "The server doesn't know this profile code",
       "Serwer nie zna takiego kodu profilu"},
      {302, "", json, "Server replied with code 302", {}},  // a redirect without a place is not followed
      {304, "", json, "Server replied with code 304", {}},
  };
  // The rows show that detail is used when it is a string, even an empty one; a list, a number or
  // null falls back to the bare status code. 401, 403 and 404 have messages of their own and
  // ignore the detail, so {"detail":"Nope"} does not show up for a 404. Passing rows run in both
  // languages.
  for (const Case& c : cases) {
    for (bool english : {true, false}) {
      // This skip also guards the comparison at the end of the loop, which dereferences c.pl in
      // the Polish round.
      if (!english && !c.pl && c.en) continue;
      LanguageScope scope(english);
      // Without this, a fault left by an earlier row could answer in place of the new one.
      fx.clear_faults();
      fx.add_fault({.path = "/api/profiles/CODE", .status = c.status, .body = c.body, .content_type = c.content_type});
      HttpRequest req;
      req.url = profile_url(fx.server(), "CODE");
      auto r = sync_request(*client, req);
      if (!c.en) {
        ASSERT_TRUE(r) << c.status << ": " << r.error().text();
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
        continue;
      }
      ASSERT_FALSE(r) << c.status;
      EXPECT_EQ(r.error().kind(), ErrorKind::Msg);
      EXPECT_EQ(r.error().text(), english ? *c.en : *c.pl) << c.status << " " << c.body;
    }
  }
  // check_sync_response on an answer already read gives the same messages.
  LanguageScope english(true);
  HttpResult answer;
  answer.status = 418;
  // Leading white space and an unknown key must not hide the detail.
  answer.body = R"( {"detail":"teapot","x":1} )";
  EXPECT_EQ(check_sync_response(answer).error().text(), "Server replied: teapot");
  // The body still carries a detail, yet 299 passes: the status alone decides between success and
  // failure, and the whole 2xx range counts as success.
  answer.status = 299;
  EXPECT_TRUE(check_sync_response(answer));
}

TEST(SyncResponse, BodiesAreBoundedAndBrokenBodiesAreNetworkErrors) {
  SyncFixture fx;
  fx.create("Shared", "CODE");
  auto client = HttpClient::create(fx.client_options()).value();
  LanguageScope english(true);
  const std::string path = "/api/profiles/CODE";
  auto fetch = [&] { return fetch_remote_profile(*client, fx.server(), "CODE"); };

  // The cap has to hold both when the length is announced up front and when the size shows only
  // while reading. One byte over 16777216 (16 * 1024 * 1024) is the smallest body that must fail.
  for (bool announce : {true, false}) {
    fx.clear_faults();
    fx.add_fault({.path = path,
                  .shape = SyncFault::Shape::Oversized,
                  .oversize = kMaxSyncBody + 1,
                  .announce_length = announce});
    auto r = fetch();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Http);
    EXPECT_EQ(r.error().text(), "Network error: response body is larger than 16777216 bytes");
  }
  // An error body past the cap, or one that breaks off, only loses its detail.
  fx.clear_faults();
  // The same oversized body under a failing status gives another result: the status is the error
  // worth telling, so the unreadable body costs the detail text and does not turn into a network
  // error.
  fx.add_fault({.path = path, .status = 500, .shape = SyncFault::Shape::Oversized, .oversize = kMaxSyncBody + 1});
  EXPECT_EQ(fetch().error().text(), "Server replied with code 500");
  fx.clear_faults();
  // The detail in this body is a proper string and would be shown if it arrived whole; falling
  // back to the bare code shows that a partial body is not used.
  fx.add_fault(
      {.path = path, .status = 500, .body = R"({"detail":"half of this is lost"})", .shape = SyncFault::Shape::Cut});
  EXPECT_EQ(fetch().error().text(), "Server replied with code 500");

  fx.clear_faults();
  // With no error status to report, the broken transfer is itself the failure, hence the Http kind
  // here and not a server message.
  fx.add_fault({.path = path, .shape = SyncFault::Shape::Cut});
  auto cut = fetch();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), ErrorKind::Http);

  fx.clear_faults();
  fx.add_fault({.path = path, .status = 204});
  auto empty = fetch();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ErrorKind::Http) << "a 204 passes the status test, then its empty body fails";
  EXPECT_TRUE(empty.error().detail().starts_with("error decoding response body: ")) << empty.error().detail();

  // A failed connection gets the same kind as a body that breaks off or does not parse. The test
  // needs nothing to answer on port 1 of the local machine.
  auto nowhere = fetch_remote_profile(*client, "https://127.0.0.1:1", "CODE");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind(), ErrorKind::Http);
}

TEST(RemoteProfileReader, ReadsTheWireRecordsStrictly) {
  // Four required fields without the braces, so a case can put its own mods behind them or leave
  // them out. body() adds an empty mods list and appends its argument inside the object: body("")
  // is the smallest valid profile, and rest has to begin with a comma.
  const std::string head = R"("code":"C","name":"N","revision":3,"updated_at":"t")";
  auto body = [&](const std::string& rest) { return "{" + head + R"(,"mods":[])" + rest + "}"; };

  // Fields that may be missing come out as zero, an empty list, an empty string or no value, so a
  // shorter answer is still readable.
  auto minimal = read_remote_profile(body(""));
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_EQ(minimal->revision, 3u);
  EXPECT_EQ(minimal->config_forced, 0u);
  EXPECT_TRUE(minimal->server_mods.empty());
  EXPECT_FALSE(minimal->server_layer);
  EXPECT_FALSE(minimal->game_server);
  EXPECT_FALSE(minimal->config_sha256);
  EXPECT_EQ(minimal->state, "");

  // Covers what the reader tolerates: white space around the object, unknown keys at any of the
  // levels tried here, and null for source and config_forced_sha256. The counter is 2^64 - 1, the
  // largest value a u64 holds, which would lose digits if it went through a floating-point number.
  auto full = read_remote_profile(" \r\n\t{" + head + R"(,"mods":[{"full_name":"A-B","version":"1.0.0","source":null,
      "custom":{"file_name":"m.dll","sha256":")" +
                                  kHash + R"(","size":5,"extra":[1]}}],
      "config_sha256":"c1","game_server":{"address":"h:1"},"config_forced":18446744073709551615,
      "config_forced_sha256":null,"server_mods":[{"full_name":"S-M","version":"2.0.0","enabled":false,
      "excluded":true,"source":"file"}],"server_layer":{"enabled":true},"state":"s1",
      "unknown":{"deep":[{"x":null}]}} )" +
                                  "\n");
  ASSERT_TRUE(full) << full.error().text();
  ASSERT_EQ(full->mods.size(), 1u);
  // The first mod names neither switch, so it shows the defaults: enabled and not excluded. The
  // server mod below states the opposite of both.
  EXPECT_TRUE(full->mods[0].enabled);
  EXPECT_FALSE(full->mods[0].excluded);
  EXPECT_FALSE(full->mods[0].source);
  ASSERT_TRUE(full->mods[0].custom);
  EXPECT_EQ(full->mods[0].custom->size, 5u);
  EXPECT_EQ(full->game_server->address, "h:1");
  // The address came without a password, which reads as an empty string and not as an error.
  EXPECT_EQ(full->game_server->password, "");
  EXPECT_EQ(full->config_forced, 18446744073709551615ull);
  EXPECT_FALSE(full->config_forced_sha256);
  ASSERT_EQ(full->server_mods.size(), 1u);
  EXPECT_FALSE(full->server_mods[0].enabled);
  EXPECT_TRUE(full->server_mods[0].excluded);
  EXPECT_EQ(full->server_mods[0].source, "file");
  ASSERT_TRUE(full->server_layer);
  EXPECT_TRUE(full->server_layer->enabled);
  EXPECT_FALSE(full->server_layer->error);
  EXPECT_EQ(full->state, "s1");

  // An explicit null counts as absent for these two objects, whereas the refused list below shows
  // that null is an error for state, mods, server_mods and config_forced.
  EXPECT_FALSE(read_remote_profile(body(R"(,"game_server":null,"server_layer":null)"))->game_server);

  // Each refused body, with a piece of the reader's message.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"code":"C","name":"N","revision":1,"revision":2,"updated_at":"t","mods":[]})", "duplicate field `revision`"},
      {R"({"code":"C","name":"N","revision":1,"mods":[]})", "missing field `updated_at`"},
      {R"({"name":"N","revision":1,"mods":[]})", "missing field `code`"},
      {body(R"(,"state":null)"), "invalid type: null"},
      {body(R"(,"config_forced":-1)"), "expected u64"},
      {body(R"(,"config_forced":1.0)"), "expected u64"},
      {body(R"(,"config_forced":1e3)"), "expected u64"},
      {body(R"(,"config_forced":18446744073709551616)"), "u64"},
      {body(R"(,"config_forced":null)"), "invalid type: null"},
      {"{" + head + R"(,"mods":null})", "invalid type: null"},
      {body(R"(,"server_mods":null)"), "invalid type: null"},
      {body(R"(,"server_layer":{})"), "missing field `enabled`"},
      {body(R"(,"server_layer":{"enabled":null})"), "invalid type: null"},
      {body(R"(,"game_server":{"address":null})"), "invalid type: null"},
      {"{" + head + R"(,"mods":[{"full_name":"A-B"}]})", "missing field `version`"},
      {"{" + head + R"(,"mods":[{"full_name":"A-B","version":"1.0.0","enabled":null}]})", "invalid type: null"},
      {"{" + head + R"(,"mods":[{"full_name":"A-B","version":"1.0.0","excluded":1}]})", "expected a boolean"},
      {"{" + head + R"(,"mods":[{"full_name":"A-B","version":"1.0.0","custom":{"file_name":"a.dll","sha256":"x"}}]})",
       "missing field `size`"},
      {"{" + head +
           R"(,"mods":[{"full_name":"A-B","version":"1.0.0","custom":{"file_name":"a.dll","sha256":null,"size":1}}]})",
       "invalid type: null"},
      {"{" + head + R"(,"mods":[{"full_name":"A","full_name":"B","version":"1"}]})", "duplicate field `full_name`"},
      {"\xEF\xBB\xBF" + body(""), "expected value"},
      {body("") + "x", "trailing characters"},
      {body("") + "{}", "trailing characters"},
      {"", "EOF while parsing"},
      {"[]", "invalid type: sequence"},
      {"<html></html>", "expected value"},
  };
  LanguageScope english(true);
  // Numbers must be written as plain unsigned integers: 1.0 and 1e3 are whole but refused, and
  // 18446744073709551616 is one past the largest u64. Where two required fields are missing, as in
  // the body without code and updated_at, the message names code. A byte order mark in front or a
  // second value behind the object is refused too. The user sees a fixed opening, and the reader's
  // own wording is looked for in the detail.
  for (const auto& [text, piece] : refused) {
    auto r = read_remote_profile(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Http) << text;
    EXPECT_TRUE(r.error().text().starts_with("Network error: error decoding response body: ")) << r.error().text();
    EXPECT_NE(r.error().detail().find(piece), std::string::npos) << text << " -> " << r.error().detail();
  }
}

TEST(RemoteProfileReader, EveryModIsCheckedInOrder) {
  // Fills just the two mod lists, which is what check_remote_mods is tested on here.
  auto profile = [](std::vector<RemoteMod> mods, std::vector<RemoteMod> server_mods = {}) {
    RemoteProfile r;
    r.mods = std::move(mods);
    r.server_mods = std::move(server_mods);
    return r;
  };
  // Sets the custom record on a RemoteMod; the file-level custom() does the same for a ModEntry.
  auto with_custom = [](RemoteMod m, std::string file, std::string sha) {
    m.custom = CustomFile{std::move(file), std::move(sha), 1};
    return m;
  };
  struct Case {
    RemoteProfile remote;
    std::optional<std::string> en, pl;
  };
  // The last two rows fix the order. With a bad name and then a bad file, both in server_mods, the
  // name is reported; with the bad file in mods and the bad name in server_mods, the file is, so
  // mods goes first. An excluded mod is checked as well, as S-M with version "latest" shows. The
  // 63 letters plus "A" have the right length, so it is the capital that gets the hash refused.
  const Case cases[] = {
      {profile({rmod("A-B"), with_custom(rmod("Custom-My_Mod"), "My Mod (1).dll", kHash)},
               {excluded(rmod("S-M", "+1.0.0"))}),
       {},
       {}},
      {profile({rmod("NoHyphen")}), "Server returned an invalid mod: NoHyphen",
       "Serwer zwrócił nieprawidłowy mod: NoHyphen"},
      {profile({rmod("A-B-C")}), "Server returned an invalid mod: A-B-C", {}},
      {profile({rmod("A-B", "1.0")}), "Server returned an invalid mod: A-B", {}},
      {profile({rmod("A-B")}, {excluded(rmod("S-M", "latest"))}), "Server returned an invalid mod: S-M", {}},
      {profile({with_custom(rmod("Custom-X"), "x.dll", std::string(63, 'a') + "A")}), "Invalid custom mod file: x.dll",
       "Nieprawidłowy plik własnego moda: x.dll"},
      {profile({with_custom(rmod("Custom-X"), "../x.dll", kHash)}), "Invalid custom mod file: ../x.dll", {}},
      {profile({rmod("A-B")}, {rmod("bad name"), with_custom(rmod("Custom-Y"), "y.exe", kHash)}),
       "Server returned an invalid mod: bad name",
       {}},
      {profile({with_custom(rmod("Custom-Y"), "y.exe", kHash)}, {rmod("bad name")}),
       "Invalid custom mod file: y.exe",
       {}},
  };
  for (const Case& c : cases) {
    for (bool english : {true, false}) {
      LanguageScope scope(english);
      auto ok = check_remote_mods(c.remote);
      if (!c.en) {
        EXPECT_TRUE(ok) << ok.error().text();
        continue;
      }
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().kind(), ErrorKind::Msg);
      if (english) {
        EXPECT_EQ(ok.error().text(), *c.en);
      } else if (c.pl) {
        EXPECT_EQ(ok.error().text(), *c.pl);
      }
    }
  }
}

TEST(RemoteProfileReader, FetchRefusesAnAnswerWithAnInvalidMod) {
  SyncFixture fx;
  fx.create("Shared", "CODE");
  // Puts a valid mod in the owner's list and the invalid one among the server's plugins, with
  // include_server_mods switched on. The refusal then shows that fetch_remote_profile runs the mod
  // check by itself and covers the server layer too.
  fx.edit("CODE", [](SharedProfile& p) {
    p.mods.push_back(wire_mod("Good-Mod"));
    p.include_server_mods = true;
    p.plugins.push_back(wire_mod("Bad_Mod_Without_Hyphen"));
  });
  auto client = HttpClient::create(fx.client_options()).value();
  LanguageScope english(true);
  auto r = fetch_remote_profile(*client, fx.server(), "CODE");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Server returned an invalid mod: Bad_Mod_Without_Hyphen");
  auto requests = fx.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_FALSE(requests[0].authorization) << "a profile download carries no credential";
}

TEST(SyncLinkRequired, NamesTheMissingLink) {
  Profile p;
  for (bool english : {true, false}) {
    LanguageScope scope(english);
    EXPECT_EQ(require_sync_link(p).error().text(),
              english ? "This profile is not connected to a sync server" : "Ten profil nie jest połączony z serwerem");
  }
  p.sync.emplace();
  p.sync->code = "C";
  auto link = require_sync_link(p);
  ASSERT_TRUE(link);
  // Compares addresses and not contents, as an equal copy would pass a comparison by value. The
  // pointer therefore lives no longer than p.sync does.
  EXPECT_EQ(*link, &*p.sync) << "the link itself, not a copy";
}

// ---- Plans -----------------------------------------------------------------------------

TEST(SyncPlans, DiffModLists) {
  // install and toggle hold whole entries taken from the target, so they are compared through
  // names(); remove holds bare full names from the current list.
  struct Case {
    const char* what;
    std::vector<ModEntry> current, target;
    std::vector<std::string> install, remove, toggle;
  };
  const Case cases[] = {
      {"equal lists", {entry("A-A"), off(entry("B-B"))}, {entry("A-A"), off(entry("B-B"))}, {}, {}, {}},
      {"missing", {}, {entry("A-A")}, {"A-A@1.0.0"}, {}, {}},
      {"another version installs, never removes",
       {entry("A-A", "1.0.0")},
       {entry("A-A", "2.0.0")},
       {"A-A@2.0.0"},
       {},
       {}},
      {"another custom record",
       {custom(entry("Custom-X"), "x.dll", kHash)},
       {custom(entry("Custom-X"), "x.dll", kOtherHash)},
       {"Custom-X@1.0.0+custom(b)"},
       {},
       {}},
      {"a custom record where none was",
       {entry("Custom-X")},
       {custom(entry("Custom-X"))},
       {"Custom-X@1.0.0+custom(a)"},
       {},
       {}},
      {"another size",
       {custom(entry("Custom-X"), "x.dll", kHash, 1)},
       {custom(entry("Custom-X"), "x.dll", kHash, 2)},
       {"Custom-X@1.0.0+custom(a)"},
       {},
       {}},
      {"another fromServer", {entry("A-A")}, {layer(entry("A-A"))}, {"A-A@1.0.0+server"}, {}, {}},
      {"only enabled differs: toggled to the target's", {entry("A-A")}, {off(entry("A-A"))}, {}, {}, {"A-A@1.0.0-off"}},
      {"another form wins over the switch", {entry("A-A")}, {off(entry("A-A", "2.0.0"))}, {"A-A@2.0.0-off"}, {}, {}},
      {"localExtra is no part of the form", {local(entry("A-A"))}, {entry("A-A")}, {}, {}, {}},
      {"extra current entries are removed in current order",
       {entry("C-C"), entry("A-A"), entry("B-B")},
       {entry("A-A")},
       {},
       {"C-C", "B-B"},
       {}},
      {"letter case counts", {entry("a-A")}, {entry("A-A")}, {"A-A@1.0.0"}, {"a-A"}, {}},
      {"nothing trimmed", {entry("A-A ")}, {entry("A-A")}, {"A-A@1.0.0"}, {"A-A "}, {}},
      {"a target name given twice is looked at twice",
       {},
       {entry("A-A"), entry("A-A", "2.0.0")},
       {"A-A@1.0.0", "A-A@2.0.0"},
       {},
       {}},
      {"the first current entry of a name counts",
       {entry("A-A", "2.0.0"), entry("A-A")},
       {entry("A-A")},
       {"A-A@1.0.0"},
       {},
       {}},
      {"current duplicates missing from the target", {entry("A-A"), entry("A-A")}, {}, {}, {"A-A", "A-A"}, {}},
      {"order of the target",
       {},
       {entry("Z-Z"), entry("A-A"), off(entry("M-M"))},
       {"Z-Z@1.0.0", "A-A@1.0.0", "M-M@1.0.0-off"},
       {},
       {}},
  };
  // What the rows add up to: entries are matched by exact full name; version, custom record and
  // fromServer make up the form, and a different form means install. Only when the form is equal
  // does a different enabled flag mean toggle. With A-A 2.0.0 and then A-A 1.0.0 as current and
  // 1.0.0 as target, the first one is compared, so 1.0.0 is installed although it is already
  // there. Duplicates are not merged on either side.
  for (const Case& c : cases) {
    SyncPlan plan = diff_mod_lists(c.current, c.target);
    EXPECT_EQ(names(plan.install), c.install) << c.what;
    EXPECT_EQ(plan.remove, c.remove) << c.what;
    EXPECT_EQ(names(plan.toggle), c.toggle) << c.what;
  }
}

TEST(SyncPlans, FollowerTargetsTheLayerThenTheOwnersMods) {
  RemoteProfile remote;
  // Shared-Mod stands in both lists with different versions, to show which side wins: the target
  // below holds it once, as the owner's 1.0.0 and without the server mark.
  remote.mods = {rmod("O-One"), rmod("O-Two", "2.0.0"), rmod("Shared-Mod")};
  remote.server_mods = {rmod("S-First"), rmod("Shared-Mod", "9.0.0"), excluded(rmod("S-Out")), rmod("S-Last")};
  // Two entries are local extras. Mine-Extra is unknown to the server and O-Two is in the owner's
  // list at another version; neither may show up in the current list. S-Gone is a layer mod the
  // server no longer names.
  Profile p = linked(SyncRole::Follower, {entry("O-One"), local(entry("Mine-Extra")), local(entry("O-Two", "1.5.0")),
                                          layer(entry("S-First")), layer(entry("S-Gone"))});

  ModLists lists = plan_mod_lists(p, remote);
  EXPECT_EQ(names(lists.current),
            (std::vector<std::string>{"O-One@1.0.0", "S-First@1.0.0+server", "S-Gone@1.0.0+server"}));
  EXPECT_EQ(names(lists.target), (std::vector<std::string>{"S-First@1.0.0+server", "S-Last@1.0.0+server", "O-One@1.0.0",
                                                           "O-Two@2.0.0", "Shared-Mod@1.0.0"}));

  // Of the target's five entries, S-First and O-One match the current list, which leaves three to
  // install. S-Gone is a layer entry without a counterpart and is the one removal.
  SyncPlan plan = diff_mod_lists(lists.current, lists.target);
  // The follower's own O-Two is not compared: the owner's entry is listed under install.
  EXPECT_EQ(names(plan.install), (std::vector<std::string>{"S-Last@1.0.0+server", "O-Two@2.0.0", "Shared-Mod@1.0.0"}));
  EXPECT_EQ(plan.remove, std::vector<std::string>{"S-Gone"}) << "a local extra is never removed";
  EXPECT_TRUE(plan.toggle.empty());

  // An unlinked profile plans as a follower's.
  p.sync.reset();
  // Three entries is the follower's view: O-One, S-First and S-Gone. An owner's view would hold
  // the two layer entries alone.
  EXPECT_EQ(names(plan_mod_lists(p, remote).current).size(), 3u);
}

TEST(SyncPlans, OwnerTargetsOnlyTheWantedLayer) {
  RemoteProfile remote;
  remote.mods = {rmod("O-One")};
  // One mod for each outcome: S-Keep is wanted, S-Excluded is ruled out by its flag, and Mine-Hand
  // and O-One are ruled out because the owner has them by hand, even though O-One is offered in a
  // newer version.
  remote.server_mods = {rmod("S-Keep"), excluded(rmod("S-Excluded")), rmod("Mine-Hand"), rmod("O-One", "3.0.0")};
  Profile p = linked(SyncRole::Owner,
                     {entry("O-One"), local(entry("Mine-Hand")), layer(entry("S-Excluded")), layer(entry("S-Keep"))});

  p.includeServerMods = true;
  // For an owner, both lists are limited to the server layer: O-One and Mine-Hand are missing from
  // current, so a diff of these lists cannot remove what the owner installed.
  ModLists on = plan_mod_lists(p, remote);
  EXPECT_EQ(names(on.current), (std::vector<std::string>{"S-Excluded@1.0.0+server", "S-Keep@1.0.0+server"}));
  EXPECT_EQ(names(on.target), std::vector<std::string>{"S-Keep@1.0.0+server"})
      << "excluded mods and mods the owner installed by hand (local extras too) are not wanted";
  EXPECT_EQ(diff_mod_lists(on.current, on.target).remove, std::vector<std::string>{"S-Excluded"});

  // With the layer switched off the target is empty, so the diff removes the installed layer as a
  // whole, S-Keep included, in the order of the profile.
  p.includeServerMods = false;
  ModLists off_lists = plan_mod_lists(p, remote);
  EXPECT_TRUE(off_lists.target.empty());
  EXPECT_EQ(diff_mod_lists(off_lists.current, off_lists.target).remove,
            (std::vector<std::string>{"S-Excluded", "S-Keep"}));
}

TEST(SyncPlans, ServerModWanted) {
  // One plain entry and one local extra: both block a server mod of the same name. Names are
  // compared with letter case, so a-A is still wanted beside A-A.
  const std::vector<ModEntry> list{entry("A-A"), local(entry("B-B"))};
  EXPECT_TRUE(server_mod_wanted(list, rmod("C-C")));
  EXPECT_FALSE(server_mod_wanted(list, rmod("A-A")));
  EXPECT_FALSE(server_mod_wanted(list, rmod("B-B")));
  EXPECT_TRUE(server_mod_wanted(list, rmod("a-A")));
  // The empty list rules out a name clash, so it is the excluded flag that decides here.
  EXPECT_FALSE(server_mod_wanted({}, excluded(rmod("C-C"))));
  // Disabled and with a custom file, to show what survives the conversion. remote_mod_to_entry
  // keeps version, switch and file but sets no server mark; server_layer_entries adds it. A
  // disabled mod stays in the layer as a disabled entry and is not dropped.
  RemoteMod full = rmod("C-C", "2.0.0");
  full.enabled = false;
  full.custom = CustomFile{"c.zip", kHash, 3};
  full.source = "file";
  ModEntry e = remote_mod_to_entry(full);
  EXPECT_EQ(names({e}), std::vector<std::string>{"C-C@2.0.0-off+custom(a)"});
  EXPECT_EQ(names(server_layer_entries({full}, {})), std::vector<std::string>{"C-C@2.0.0-off+server+custom(a)"});
}

// ---- Status ----------------------------------------------------------------------------

TEST(SyncStatusReport, FollowerAndOwnerFlags) {
  RemoteProfile remote;
  remote.name = "Shared";
  remote.revision = 7;
  remote.updated_at = "2025-02-03T04:05:06+00:00";
  remote.mods = {rmod("O-One")};
  remote.config_sha256 = "whatever";
  remote.config_forced = 2;

  // Mine-X is a local extra that the server does not know; the profile still counts as up to date.
  Profile follower = linked(SyncRole::Follower, {entry("O-One"), local(entry("Mine-X"))});
  follower.sync->revision = 7;
  follower.sync->configForced = 2;
  // The last argument is the hash of this copy's settings. The follower cases pass none, because a
  // follower's configChanged comes from comparing the two configForced counters.
  SyncStatus s = make_sync_status(follower, *follower.sync, remote, std::nullopt);
  EXPECT_TRUE(s.upToDate) << "matching mods, counters and no game servers, whatever config_sha256 is";
  EXPECT_FALSE(s.configChanged);
  EXPECT_FALSE(s.serverChanged);

  // The remote counter is 2. A local 1 means a push was missed; a local 3 is ahead and reports
  // nothing, so the test is "remote is greater" and not "differs".
  follower.sync->configForced = 1;
  EXPECT_TRUE(make_sync_status(follower, *follower.sync, remote, std::nullopt).configChanged);
  follower.sync->configForced = 3;
  EXPECT_FALSE(make_sync_status(follower, *follower.sync, remote, std::nullopt).configChanged);

  // Game servers: both none are equal; a password alone makes a difference.
  remote.game_server = GameServer{"h:2456", "pw"};
  // The follower has no game server yet while the remote has one, which counts as a change just
  // like the differing password below.
  EXPECT_TRUE(make_sync_status(follower, *follower.sync, remote, std::nullopt).serverChanged);
  follower.gameServer = GameServer{"h:2456", "pw2"};
  EXPECT_TRUE(make_sync_status(follower, *follower.sync, remote, std::nullopt).serverChanged);
  follower.gameServer->password = "pw";
  s = make_sync_status(follower, *follower.sync, remote, std::nullopt);
  EXPECT_FALSE(s.serverChanged);
  EXPECT_TRUE(s.upToDate);

  // A layer report on its own does not matter to a follower, its mods do.
  remote.server_layer = ServerLayer{true, "unreachable"};
  // For a follower, layer mods are part of the ordinary plan, so S-New appears under plan.install
  // and serverPlan stays empty. That missing mod is also what ends upToDate.
  remote.server_mods = {rmod("S-New")};
  s = make_sync_status(follower, *follower.sync, remote, std::nullopt);
  EXPECT_EQ(names(s.plan.install), std::vector<std::string>{"S-New@1.0.0+server"});
  EXPECT_TRUE(s.serverPlan.empty());
  EXPECT_FALSE(s.upToDate);

  // For an owner the work is split: plan compares O-One with the published list, serverPlan
  // compares S-New with the layer, and Mine-X belongs to neither.
  Profile owner = linked(SyncRole::Owner, {entry("O-One"), local(entry("Mine-X")), layer(entry("S-New"))});
  owner.gameServer = GameServer{"h:2456", "pw"};
  owner.includeServerMods = true;
  s = make_sync_status(owner, *owner.sync, remote, "hash");
  EXPECT_TRUE(s.plan.empty()) << "the owner's own mods (neither flag) against the published list";
  EXPECT_TRUE(s.serverPlan.empty());
  EXPECT_TRUE(s.configChanged) << "the server holds no hash of pushed settings";
  // An owner's settings are compared with this hash, the one of the last push. config_sha256 has
  // held "whatever" throughout and does not disturb the result.
  remote.config_forced_sha256 = "hash";
  s = make_sync_status(owner, *owner.sync, remote, "hash");
  EXPECT_FALSE(s.configChanged);
  EXPECT_TRUE(s.upToDate);
  EXPECT_TRUE(make_sync_status(owner, *owner.sync, remote, "other").configChanged);

  remote.server_layer.reset();
  EXPECT_FALSE(make_sync_status(owner, *owner.sync, remote, "hash").upToDate)
      << "the layer is on here but the server reports none";
  // Switching the layer off leaves S-New installed without being wanted, so it moves into
  // serverPlan.remove and the profile is no longer up to date.
  owner.includeServerMods = false;
  s = make_sync_status(owner, *owner.sync, remote, "hash");
  EXPECT_EQ(s.serverPlan.remove, std::vector<std::string>{"S-New"});
  EXPECT_FALSE(s.upToDate);

  // The owner's plan has the local mods as current and the published ones as target. A mod that
  // exists here and is not yet published therefore shows up under remove, not under install.
  owner.mods.push_back(entry("O-Unpublished"));
  EXPECT_EQ(names(make_sync_status(owner, *owner.sync, remote, "hash").plan.install), std::vector<std::string>{})
      << "unpublished mods are in the current list";
  EXPECT_EQ(make_sync_status(owner, *owner.sync, remote, "hash").plan.remove,
            std::vector<std::string>{"O-Unpublished"});
}

TEST(SyncStatusReport, AnswerShape) {
  // Each value picks out a detail of the JSON: quotes in the name need escaping, the layer has no
  // error, and of the two server mods one is excluded and the other has a custom file and a stated
  // source.
  RemoteProfile remote;
  remote.name = "Shared \"quoted\"";
  remote.revision = 2;
  remote.updated_at = "t";
  remote.mods = {rmod("O-One", "2.0.0")};
  remote.server_layer = ServerLayer{true, std::nullopt};
  RemoteMod file = rmod("S-File");
  file.custom = CustomFile{"f.dll", kHash, 4};
  file.source = "file";
  remote.server_mods = {excluded(rmod("S-Ex")), file};
  remote.state = "st";
  // O-One is both disabled and older than the remote 2.0.0. The version decides, so it is expected
  // under install and not under toggle; S-Old is a layer mod without a counterpart and gets
  // removed.
  Profile p = linked(SyncRole::Follower, {off(entry("O-One")), layer(entry("S-Old"))});
  p.sync->revision = 1;
  // Compared as text, so key order and left-out keys count. Plan entries drop custom and
  // fromServer when unset, while error and fileName are written as null. An excluded mod is
  // missing from the plan but still listed in serverMods, and a mod without a source is given as
  // "thunderstore". The custom record keeps file_name in its wire spelling among camel-case keys.
  const std::string want =
      R"({"remoteName":"Shared \"quoted\"","remoteRevision":2,"localRevision":1,"updatedAt":"t",)"
      R"("plan":{"install":[{"fullName":"S-File","version":"1.0.0","enabled":true,"custom":{"file_name":"f.dll",)"
      R"("sha256":")" +
      kHash +
      R"(","size":4},"fromServer":true},{"fullName":"O-One","version":"2.0.0","enabled":true}],)"
      R"("remove":["S-Old"],"toggle":[]},"configChanged":false,"serverChanged":false,)"
      R"("serverPlan":{"install":[],"remove":[],"toggle":[]},"serverLayer":{"enabled":true,"error":null},)"
      R"("serverMods":[{"fullName":"S-Ex","version":"1.0.0","source":"thunderstore","excluded":true,"fileName":null},)"
      R"({"fullName":"S-File","version":"1.0.0","source":"file","excluded":false,"fileName":"f.dll"}],)"
      R"("state":"st","upToDate":false})";
  EXPECT_EQ(json::compact(sync_status_to_json(make_sync_status(p, *p.sync, remote, std::nullopt))), want);

  // Without a layer report the key has to stay in the answer with the value null.
  remote.server_layer.reset();
  EXPECT_NE(json::compact(sync_status_to_json(make_sync_status(p, *p.sync, remote, std::nullopt)))
                .find(R"("serverLayer":null)"),
            std::string::npos);
}

// ---- The command -----------------------------------------------------------------------

namespace {

// Member order matters: the harness is built from the fixture's client options, so fx has to come
// before h, and it is destroyed after h for the same reason.
struct SyncCheckTest : ::testing::Test {
  LanguageScope english{true};
  SyncFixture fx;
  Harness h{fx.client_options()};

  // Fills in the fixture's address, which is why callers pass an empty server to linked(). It
  // dereferences p.sync, so an unlinked profile has to go through save_profile directly.
  Profile save(Profile p) {
    p.sync->server = fx.server();
    EXPECT_TRUE(save_profile(h.data_dir(), p));
    return p;
  }
  std::string args(const std::string& id = "abcdef123456") const {
    return json::compact(json::Value{{"profileId", id}});
  }
  // The config folder inside the profile's own folder; two steps up from here is the profile
  // folder that config_snapshot_zip takes.
  fs::path config() const { return h.data_dir() / "profiles" / "abcdef123456" / "BepInEx" / "config"; }
};

}  // namespace

TEST_F(SyncCheckTest, Follower) {
  fx.create("Shared", "FOLLOW01");
  // A first publication brings the revision to 1, and push_config raises the counter of pushed
  // settings as well.
  fx.publish("FOLLOW01",
             {{"name", "Shared"},
              {"mods", json::Value::array({wire_mod("O-One"), wire_mod("O-Two", "2.0.0")})},
              {"game_server", {{"address", "h:2456"}, {"password", "pw"}}},
              {"push_config", true}},
             "config-bytes");
  Profile p = linked(SyncRole::Follower, {entry("O-One"), local(entry("Mine-X"))}, "", "FOLLOW01");
  // Set equal to the remote revision on purpose: the differences reported below come from the
  // mods, the pushed settings and the game server, not from the revision number.
  p.sync->revision = 1;
  save(p);

  json::Value status = h.ok("sync_check", args());
  EXPECT_EQ(status["remoteName"], "Shared");
  EXPECT_EQ(status["remoteRevision"], 1);
  EXPECT_EQ(status["localRevision"], 1);
  EXPECT_EQ(status["plan"]["install"].size(), 1u);
  EXPECT_EQ(status["plan"]["install"][0]["fullName"], "O-Two");
  EXPECT_TRUE(status["configChanged"].get<bool>()) << "the owner pushed settings this copy has not taken";
  EXPECT_TRUE(status["serverChanged"].get<bool>());
  // This publication did not ask for server mods, and the layer is then reported as switched off
  // and not as null.
  EXPECT_EQ(status["serverLayer"], json::Value({{"enabled", false}, {"error", nullptr}}));
  EXPECT_EQ(status["state"], "r1");
  EXPECT_FALSE(status["upToDate"].get<bool>());
  EXPECT_TRUE(h.sink->events().empty()) << "a check sends no event";
  // Read back from disk, since a changed revision in memory would not show whether the check had
  // saved something.
  EXPECT_EQ(load_profile(h.data_dir(), "abcdef123456")->sync->revision, 1u) << "and writes nothing";
}

TEST_F(SyncCheckTest, OwnerComparesAFreshConfigSnapshotAndNeverAnswersTheToken) {
  SharedProfile shared = fx.create("Shared", "OWNER001");
  Profile p = linked(SyncRole::Owner, {entry("O-One")}, "", "OWNER001");
  // Takes the server's real token in place of the one from linked(), so that the search for it in
  // the reply means something.
  p.sync->token = shared.token;
  save(p);
  fs::create_directories(config());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // snapshot reads it.
  std::ofstream(config() / "mod.cfg") << "a = 1\n";
  // Taken from the same folder the command will read. The settings count as unchanged only if a
  // second snapshot of the same files gives the same bytes, so this test also relies on snapshots
  // being repeatable.
  auto snapshot = config_snapshot_zip(config().parent_path().parent_path());
  ASSERT_TRUE(snapshot);
  fx.publish("OWNER001", {{"name", "P"}, {"mods", json::Value::array({wire_mod("O-One")})}, {"push_config", true}},
             *snapshot);

  Reply reply = h.call("sync_check", args());
  ASSERT_TRUE(reply.ok) << reply.json;
  // Searches the raw reply text, so the token would be found under whatever key it stood.
  EXPECT_EQ(reply.json.find(shared.token), std::string::npos);
  json::Value status = json::parse(reply.json).value();
  EXPECT_FALSE(status["configChanged"].get<bool>());
  EXPECT_TRUE(status["upToDate"].get<bool>()) << reply.json;

  // A change of one character must show at once: the command makes its snapshot anew on each call
  // and does not reuse an earlier hash.
  std::ofstream(config() / "mod.cfg") << "a = 2\n";
  status = h.ok("sync_check", args());
  EXPECT_TRUE(status["configChanged"].get<bool>());
  EXPECT_FALSE(status["upToDate"].get<bool>());

  // Publishing without pushing keeps the hash of the settings last pushed.
  fx.publish("OWNER001", {{"name", "P"}, {"mods", json::Value::array({wire_mod("O-One")})}, {"push_config", false}},
             *config_snapshot_zip(config().parent_path().parent_path()));
  // The published zip now equals the local settings, but it was not pushed. The hash of the last
  // push still belongs to "a = 1", so the owner's settings go on counting as changed.
  EXPECT_TRUE(h.ok("sync_check", args())["configChanged"].get<bool>());
  for (const auto& r : fx.requests()) EXPECT_FALSE(r.authorization) << "a check carries no credential";
}

TEST_F(SyncCheckTest, RunsWhileTheProfileLockIsHeld) {
  fx.create("Shared", "LOCKED01");
  save(linked(SyncRole::Follower, {}, "", "LOCKED01"));
  // Held until the test ends. A check that waited for this lock could not come back with an
  // answer, so a regression would show as a hang and not as a failed comparison.
  std::lock_guard held(h.state.profile_lock);
  EXPECT_EQ(h.ok("sync_check", args())["remoteName"], "Shared");
}

TEST_F(SyncCheckTest, Failures) {
  Profile unlinked = linked(SyncRole::Follower, {});
  unlinked.sync.reset();
  // save() would dereference the link that was just removed, so the profile is stored directly.
  EXPECT_TRUE(save_profile(h.data_dir(), unlinked));
  EXPECT_EQ(h.error("sync_check", args()), "This profile is not connected to a sync server");
  EXPECT_TRUE(fx.requests().empty()) << "nothing is asked without a link";

  // No profile with this code was created in the fixture, so its 404 has to come back as the
  // message for an unknown code.
  save(linked(SyncRole::Follower, {}, "", "UNKNOWN1"));
  EXPECT_EQ(h.error("sync_check", args()), "The server doesn't know this profile code");
  // "nope" has an acceptable form but no stored profile, while "../x" is turned down for its form:
  // two different messages for two different checks.
  EXPECT_EQ(h.error("sync_check", args("nope")), "No such profile");
  EXPECT_EQ(h.error("sync_check", args("../x")), "Invalid profile ID");
  EXPECT_EQ(h.error("sync_check", "{}"),
            "invalid args `profileId` for command `sync_check`: command sync_check missing required key profileId");

  // An owner whose config folder cannot be walked gets the snapshot's file error.
  fx.create("Shared", "LOOP0001");
  save(linked(SyncRole::Owner, {}, "", "LOOP0001"));
  fs::create_directories(config());
  // The link leads from config back to BepInEx, which contains config again, so a walk that
  // follows it would have no end. An owner is needed to get here, because its check takes a
  // snapshot of the settings.
  fs::create_directory_symlink("..", config() / "up");
  std::string loop = h.error("sync_check", args());
  EXPECT_TRUE(loop.starts_with("File error: folder loop at ")) << loop;
}

TEST(SyncCheckPlainHttp, ASelfHostedServerWithoutTls) {
  LanguageScope english(true);
  // Built by hand and not on SyncCheckTest, whose fixture uses the default scheme; the harness
  // again has to come after the fixture whose client options it takes.
  SyncFixture fx(SyncFixture::Scheme::Http);
  fx.create("Plain", "PLAIN001");
  Harness h(fx.client_options());
  Profile p = linked(SyncRole::Follower, {}, fx.server(), "PLAIN001");
  ASSERT_EQ(fx.server(), "http://sync.tovik.test");
  ASSERT_TRUE(save_profile(h.data_dir(), p));
  json::Value status = h.ok("sync_check", json::compact(json::Value{{"profileId", p.id}}));
  EXPECT_EQ(status["remoteName"], "Plain");
  // Both mod lists are empty, nothing was pushed and neither side has a game server, so there is
  // nothing left that could differ.
  EXPECT_TRUE(status["upToDate"].get<bool>());
}

// ---- The stand-in itself, as the owner's requests will use it ------------------------

TEST(SyncFixtureServer, SpeaksTheOwnersProtocol) {
  SyncFixture fx;
  auto client = HttpClient::create(fx.client_options()).value();
  // Takes a path and puts the fixture's address in front. Refusals such as 401 come back as
  // ordinary results to compare; value() is there for the transport, which is expected to work. A
  // body is labelled as JSON even when it holds file bytes.
  auto send = [&](std::string method, std::string url, std::optional<std::string> bearer = {},
                  std::optional<std::string> body = {}, std::vector<MultipartPart> parts = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = fx.server() + url;
    r.bearer = std::move(bearer);
    r.body = std::move(body);
    if (r.body) r.headers.emplace_back("Content-Type", "application/json");
    r.multipart = std::move(parts);
    return client->send(r).value();
  };

  HttpResult created = send("POST", "/api/profiles", {}, R"({"name":"Team"})");
  ASSERT_EQ(created.status, 201);
  json::Value c = json::clean(json::parse(created.body).value());
  const std::string code = c["code"], token = c["token"];
  EXPECT_EQ(code, "SYNC0001");

  // Has to be the real hash of these bytes, as the server recomputes it on upload: the "other
  // bytes" sent to the same address below are refused with 400.
  const std::string file = "custom mod bytes", sha = sha256_hex(file);
  const std::string file_url = "/api/profiles/" + code + "/files/" + sha;
  EXPECT_EQ(send("PUT", file_url, {}, file).status, 401) << "no token first";
  // An unknown code together with a token that could not be right gives 404 and not 403, which
  // shows that the code is looked up before the token is compared.
  EXPECT_EQ(send("PUT", "/api/profiles/NOPE/files/" + sha, "x", file).status, 404) << "then the code";
  EXPECT_EQ(send("PUT", file_url, "wrong", file).status, 403) << "then the token";
  EXPECT_EQ(send("PUT", file_url, token, "other bytes").status, 400) << "a file is stored under its hash";
  EXPECT_EQ(send("PUT", file_url, token, file).status, 204);
  EXPECT_EQ(json::clean(json::parse(send("GET", "/api/profiles/" + code + "/files").body).value()),
            json::Value({{"files", {sha}}}));
  EXPECT_EQ(send("GET", file_url).body, file);
  EXPECT_EQ(send("GET", "/api/profiles/" + code + "/config").status, 404) << "nothing published yet";

  // The size of 16 is the length of "custom mod bytes", and the hash names the file uploaded
  // above, so this publication can be accepted.
  json::Value manifest{
      {"game_server", nullptr},
      {"include_server_mods", true},
      {"mods", json::Value::array({{{"custom", {{"file_name", "m.dll"}, {"sha256", sha}, {"size", 16}}},
                                    {"enabled", true},
                                    {"full_name", "Custom-m"},
                                    {"version", "1.0.0"}}})},
      {"name", "Team 2"},
      {"push_config", true},
      {"server_exclude", {"S-Out"}}};
  // Sets the plugins the server itself runs. The manifest excludes S-Out, so in the answer both
  // are listed and only the second is marked as excluded.
  fx.edit(code, [](SharedProfile& p) { p.plugins = {wire_mod("S-In"), wire_mod("S-Out")}; });
  std::vector<MultipartPart> parts{{"manifest", json::compact(manifest), "", ""},
                                   {"config", "zip bytes", "config.zip", "application/zip"}};
  HttpResult published = send("PUT", "/api/profiles/" + code, token, {}, parts);
  ASSERT_EQ(published.status, 200) << published.body;
  // A publication answers with the profile in the form of a download, so the client's own reader
  // can take it; this also ties the fixture to the format that reader accepts.
  auto remote = read_remote_profile(published.body);
  ASSERT_TRUE(remote) << remote.error().text();
  EXPECT_EQ(remote->name, "Team 2");
  EXPECT_EQ(remote->revision, 1u);
  EXPECT_EQ(remote->config_forced, 1u);
  // Both hashes agree here because this publication carried the settings and pushed them too;
  // without push_config the second would keep its earlier value.
  EXPECT_EQ(remote->config_sha256, sha256_hex("zip bytes"));
  EXPECT_EQ(remote->config_forced_sha256, sha256_hex("zip bytes"));
  ASSERT_EQ(remote->server_mods.size(), 2u);
  EXPECT_FALSE(remote->server_mods[0].excluded);
  EXPECT_TRUE(remote->server_mods[1].excluded);
  EXPECT_EQ(send("GET", "/api/profiles/" + code + "/config").body, "zip bytes");

  // The publication is the last request but one, since the settings were downloaded after it.
  // Another send() in between would shift this index.
  auto put = fx.requests()[fx.requests().size() - 2];
  ASSERT_EQ(put.parts.size(), 2u);
  EXPECT_EQ(put.parts[0].name, "manifest");
  EXPECT_FALSE(put.parts[0].filename);
  EXPECT_EQ(put.parts[0].content, json::compact(manifest));
  EXPECT_EQ(put.parts[1].filename, "config.zip");
  EXPECT_EQ(put.parts[1].content_type, "application/zip");
  EXPECT_EQ(put.authorization, "Bearer " + token);

  // A publication naming a custom file the server lacks is refused.
  manifest["mods"][0]["custom"]["sha256"] = kHash;
  // The part holds text made from the earlier manifest, so the changed hash has no effect until
  // the manifest is written out again.
  parts[0].data = json::compact(manifest);
  EXPECT_EQ(send("PUT", "/api/profiles/" + code, token, {}, parts).status, 422);
  // The refused publication must leave the stored profile alone, so the revision stays at the 1 it
  // got from the first.
  EXPECT_EQ(fx.get(code)->revision, 1u);

  // A fault applies the given number of times, after its delay.
  fx.add_fault({.method = "GET", .status = 503, .delay = std::chrono::milliseconds(20), .times = 1});
  EXPECT_EQ(send("GET", "/api/profiles/" + code).status, 503);
  EXPECT_EQ(send("GET", "/api/profiles/" + code).status, 200);
  // The request that met the fault is counted like the one that succeeded. The path is matched
  // whole: the earlier downloads of /files and /config do not add to the 2.
  EXPECT_EQ(fx.count("GET", "/api/profiles/" + code), 2);
}
