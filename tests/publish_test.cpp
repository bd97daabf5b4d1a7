/*
 * Runs the program's publish, share and layer commands against a loopback sync server, then checks
 * three things: the requests that server recorded, the profile.json left on disk and the answer or
 * error text. PublishTest starts from a linked owner's profile, ShareTest from an unlinked one,
 * and LayerTest from one whose server reports game-server mods. SyncFixture carries the state
 * between steps (shared profiles, files, revisions, faults, request log), so a test clears the log
 * before it counts again. The closing test joins two data folders through one server to follow a
 * profile from its owner to a friend.
 */
#include "sync/publish.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "core/util.hpp"
#include "install/config_snapshot.hpp"
#include "install/mod_files.hpp"
#include "settings/settings.hpp"
#include "support/harness.hpp"
#include "support/sync_fixture.hpp"
#include "support/thunderstore_fixture.hpp"
#include "support/zip_writer.hpp"
#include "sync/remote.hpp"

using namespace tovik;
using namespace tovik::test;

namespace {

// Profiles built by hand are stored under this id and the argument builders default to it. Tests
// that call new_profile get a generated id and must pass that one instead.
const std::string kId = "abcdef123456";

// The remaining fields keep their ModEntry defaults: enabled, no custom file, neither an own extra
// nor a layer mod. The expected manifests depend on those defaults.
ModEntry mod(std::string name, std::string version = "1.0.0") {
  ModEntry m;
  m.fullName = std::move(name);
  m.version = std::move(version);
  return m;
}

// Hash and size are both computed from the bytes, so caching the same string, or adding it to the
// server, yields exactly the file this record names. Nothing is written here; a test that leaves
// both steps out gets a record whose file can't be found.
ModEntry custom_mod(std::string name, const std::string& file_name, const std::string& bytes) {
  ModEntry m = mod(std::move(name));
  m.custom = CustomFile{file_name, sha256_hex(bytes), bytes.size()};
  return m;
}

// Defaults to a publish that does not force the config on followers, so a test that wants pushing
// has to say so.
std::string args(bool push_config = false, const std::string& id = kId) {
  return json::compact(json::Value{{"profileId", id}, {"pushConfig", push_config}});
}

std::string id_args(const std::string& id = kId) { return json::compact(json::Value{{"profileId", id}}); }

// The requests without their bodies: "METHOD path" in order.
std::vector<std::string> lines(const std::vector<SyncRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.method + " " + r.path);
  return out;
}

// Member order matters: the harness is built from the fixture's client options and the shared
// profile comes from the fixture, so fx has to be constructed before both. Destruction runs in
// reverse, which ends the harness while the server still exists.
struct PublishTest : ::testing::Test {
  // Error texts are compared word for word, so the language is pinned to English. Tests that check
  // the Polish wording open an inner scope, after which English applies again.
  LanguageScope english{true};
  SyncFixture fx;
  Harness h{fx.client_options()};
  SharedProfile shared = fx.create("Shared", "PUB00001");

  // An owner's profile linked to the fixture's shared profile, saved.
  Profile owner(std::vector<ModEntry> mods = {}) {
    Profile p;
    p.id = kId;
    p.name = "Vikings";
    p.createdAt = "2025-01-01T00:00:00+00:00";
    p.mods = std::move(mods);
    p.sync.emplace();
    p.sync->server = fx.server();
    p.sync->code = shared.code;
    p.sync->role = SyncRole::Owner;
    p.sync->token = shared.token;
    // Deliberately higher than what a fresh shared profile reports: its first forced publish
    // answers revision 1 and configForced 1. Code that kept the larger number would leave 7 and 3
    // here and be noticed.
    p.sync->revision = 7;
    p.sync->configForced = 3;
    p.sync->configSha256 = std::string(64, 'c');
    p.sync->lastSynced = "2025-01-02T00:00:00+00:00";
    // EXPECT rather than ASSERT: a GoogleTest ASSERT_* macro returns without a value, which does
    // not compile in a function that returns a Profile.
    EXPECT_TRUE(save_profile(h.data_dir(), p));
    return p;
  }
  fs::path profile_dir() const { return h.data_dir() / "profiles" / kId; }
  fs::path config() const { return profile_dir() / "BepInEx" / "config"; }
  // The file name is the hash of the contents plus an extension, the form in which a publish looks
  // a custom file up. The extension has to match the mod's file name, so a mod recorded as
  // "layer.zip" needs ".zip" here.
  void cache(const std::string& bytes, const std::string& ext = ".dll") const {
    fs::create_directories(h.data_dir() / "cache" / "custom");
    // Binary mode stops Windows from rewriting line ends, which would break the match between
    // contents and hash. The temporary stream closes at the end of the statement, so the bytes are
    // on disk before a command runs.
    std::ofstream(h.data_dir() / "cache" / "custom" / (sha256_hex(bytes) + ext), std::ios::binary) << bytes;
  }
  // The whole text is returned so that a before-and-after comparison catches a write to any field,
  // including ones a test does not think of.
  std::string profile_file() const { return read_file(profile_dir() / "profile.json").value(); }
  // Error answers and the page's answers never hold the token.
  void expect_no_token(const std::string& text) const { EXPECT_EQ(text.find(shared.token), std::string::npos) << text; }
};

}  // namespace

// ---- The manifest ----------------------------------------------------------------------

TEST(PublishManifest, ExactBytesWithSortedKeys) {
  Profile p;
  p.name = "Wikingowie \"Ż\"";
  ModEntry off = mod("A-Off", "2.0.1");
  off.enabled = false;
  ModEntry extra = mod("Mine-Extra");
  extra.localExtra = true;
  ModEntry layer = mod("S-Layer");
  layer.fromServer = true;
  ModEntry file = mod("Custom-My_Mod");
  file.custom = CustomFile{"My Mod (1).dll", std::string(64, 'a'), 1234};
  // The order is not alphabetical on purpose: Z-First stands before A-Off, so sorting the mods by
  // name would change the expected text. The own extra and the layer mod sit between listed ones,
  // to show that dropping them leaves the others in place.
  p.mods = {mod("Z-First"), extra, off, layer, file};
  p.gameServer = GameServer{"play.example:2456", "hasło"};
  p.includeServerMods = true;
  // Unsorted and with a duplicate, so both sorting and removing repeats would show up in the
  // manifest.
  p.serverExclude = {"S-B", "S-A", "S-B"};

  // Compared as text, not as parsed JSON, so key order, spacing and escaping count too. Keys are
  // sorted at each level, in "custom" and "game_server" as well as at the top.
  EXPECT_EQ(publish_manifest_text(p, true).value(),
            R"({"game_server":{"address":"play.example:2456","password":"hasło"},"include_server_mods":true,)"
            R"("mods":[{"custom":null,"enabled":true,"full_name":"Z-First","version":"1.0.0"},)"
            R"({"custom":null,"enabled":false,"full_name":"A-Off","version":"2.0.1"},)"
            R"({"custom":{"file_name":"My Mod (1).dll","sha256":")" +
                std::string(64, 'a') +
                R"(","size":1234},"enabled":true,"full_name":"Custom-My_Mod","version":"1.0.0"}],)"
                R"("name":"Wikingowie \"Ż\"","push_config":true,"server_exclude":["S-B","S-A","S-B"]})")
      << "the pack in the profile's order, without own extras and layer mods; the exclusions as stored";

  // An empty profile still writes its full set of keys: null for an absent game server and [] for
  // empty lists, not omitted fields.
  Profile bare;
  bare.name = "P";
  EXPECT_EQ(publish_manifest_text(bare, false).value(),
            R"({"game_server":null,"include_server_mods":false,"mods":[],"name":"P","push_config":false,)"
            R"("server_exclude":[]})");
}

// ---- Publishing ------------------------------------------------------------------------

TEST_F(PublishTest, SendsTheManifestAndConfigAsTwoPartsAndTakesTheRepliedRevision) {
  owner({mod("A-One"), mod("B-Two", "2.0.0")});
  fs::create_directories(config() / "sub");
  std::ofstream(config() / "a.cfg") << "x = 1\n";
  std::ofstream(config() / "sub" / "b.cfg") << "y = 2\n";
  // Taken before the command runs and compared with the uploaded part below. That works only while
  // config_snapshot_zip gives identical bytes for identical files, which the hash stored in the
  // link depends on as well.
  const std::string snapshot = config_snapshot_zip(profile_dir()).value();

  // The raw reply is needed here instead of the parsed one, because the token is searched for in
  // its whole text.
  Reply reply = h.call("sync_publish", args(true));
  ASSERT_TRUE(reply.ok) << reply.json;
  expect_no_token(reply.json);
  auto requests = fx.requests();
  ASSERT_EQ(lines(requests), std::vector<std::string>{"PUT /api/profiles/PUB00001"}) << "no custom mods: one request";
  // A copy, because requests is assigned again further down while this request's Content-Type is
  // still compared with the second one's.
  const SyncRequest put = requests[0];
  EXPECT_EQ(put.authorization, "Bearer " + shared.token);
  // With an Expect header a client may hold its body back until the server sends an interim
  // answer. Transfer-Encoding would mean a chunked body of undeclared length.
  EXPECT_EQ(put.headers.count("Expect"), 0u);
  EXPECT_EQ(put.headers.count("Transfer-Encoding"), 0u);
  EXPECT_EQ(put.headers.count("Content-Length"), 1u) << "the length is known in advance";

  ASSERT_EQ(put.parts.size(), 2u);
  EXPECT_EQ(put.parts[0].name, "manifest");
  // The manifest goes as a plain form field without file name or type; the config part is a file
  // upload and carries both.
  EXPECT_EQ(put.parts[0].filename, std::nullopt);
  EXPECT_EQ(put.parts[0].content_type, std::nullopt);
  EXPECT_EQ(put.parts[0].content, R"({"game_server":null,"include_server_mods":false,"mods":[)"
                                  R"({"custom":null,"enabled":true,"full_name":"A-One","version":"1.0.0"},)"
                                  R"({"custom":null,"enabled":true,"full_name":"B-Two","version":"2.0.0"}],)"
                                  R"("name":"Vikings","push_config":true,"server_exclude":[]})");
  EXPECT_EQ(put.parts[1].name, "config");
  EXPECT_EQ(put.parts[1].filename, "config.zip");
  EXPECT_EQ(put.parts[1].content_type, "application/zip");
  EXPECT_EQ(put.parts[1].content, snapshot);

  Profile saved = load_profile(h.data_dir(), kId).value();
  ASSERT_TRUE(saved.sync);
  // The profile said 7 and the server's first publication is 1. The stored number follows the
  // server, so it may go down.
  EXPECT_EQ(saved.sync->revision, 1u) << "the reply's revision, even though it went down";
  EXPECT_EQ(saved.sync->configForced, 1u);
  EXPECT_EQ(saved.sync->configSha256, sha256_hex(snapshot));
  ASSERT_TRUE(saved.sync->lastSynced);
  EXPECT_NE(*saved.sync->lastSynced, "2025-01-02T00:00:00+00:00");
  EXPECT_EQ(saved.sync->token, shared.token);
  EXPECT_EQ(fx.get(shared.code)->name, "Vikings") << "the server's name follows the local one";
  EXPECT_TRUE(h.sink->events().empty()) << "publishing sends no event";

  // Without pushing, the config still goes up (an empty folder as an empty archive), the
  // hash is of what was sent, and the counters are the reply's.
  fs::remove_all(config());
  // Emptying the log makes the next publish request number 0; otherwise the first publish would
  // still be counted.
  fx.clear_requests();
  json::Value answer = h.ok("sync_publish", args(false));
  requests = fx.requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].parts.size(), 2u);
  EXPECT_NE(requests[0].parts[0].content.find(R"("push_config":false)"), std::string::npos);
  EXPECT_EQ(requests[0].parts[1].content, config_snapshot_zip(profile_dir()).value());
  const auto content_type = [](const SyncRequest& r) { return r.headers.find("Content-Type")->second; };
  EXPECT_TRUE(content_type(put).starts_with("multipart/form-data; boundary=")) << content_type(put);
  EXPECT_NE(content_type(put), content_type(requests[0])) << "a new boundary for each request";
  // The second publish raises the revision from 1 to 2, while configForced stays at 1 because this
  // one did not push the config.
  EXPECT_EQ(answer["sync"]["revision"], 2);
  EXPECT_EQ(answer["sync"]["configForced"], 1);
  EXPECT_EQ(answer["sync"]["configSha256"], sha256_hex(requests[0].parts[1].content));
  EXPECT_FALSE(answer["sync"].contains("token"));
}

TEST_F(PublishTest, UploadsOnlyTheCustomFilesTheServerLacks) {
  const std::string held = "held dll bytes";
  const std::string lacking = "lacking dll bytes";
  const std::string layer_file = "layer zip bytes";
  const std::string extra_file = "own extra bytes";
  // Only the server gets these bytes; they are not put in the local cache. The publish below
  // therefore succeeds only if a file the server lists is never looked up locally.
  fx.add_file(shared.code, held);
  ModEntry layer = custom_mod("Custom-Layer", "layer.zip", layer_file);
  layer.fromServer = true;
  ModEntry extra = custom_mod("Custom-Extra", "extra.dll", extra_file);
  extra.localExtra = true;
  // Two mods share the lacking file: it goes up twice, the list is not extended.
  owner({custom_mod("Custom-Held", "held.dll", held), custom_mod("Custom-Lacking", "lacking.dll", lacking), layer,
         extra, custom_mod("Custom-Again", "again.dll", lacking)});
  cache(lacking);
  // Stored as .zip because the layer mod's record names layer.zip; with the default .dll the
  // lookup would not find it.
  cache(layer_file, ".zip");
  // The own extra's file is available too, so its absence from the uploads comes from the
  // localExtra flag and not from a failed lookup.
  cache(extra_file);

  h.ok("sync_publish", args());
  const std::string files = "/api/profiles/PUB00001/files";
  auto requests = fx.requests();
  EXPECT_EQ(lines(requests),
            (std::vector<std::string>{"GET " + files, "PUT " + files + "/" + sha256_hex(lacking),
                                      "PUT " + files + "/" + sha256_hex(layer_file),
                                      "PUT " + files + "/" + sha256_hex(lacking), "PUT /api/profiles/PUB00001"}));
  EXPECT_FALSE(requests[0].authorization) << "the file list carries no credential";
  // Starts at 1 because request 0 is the file list, which was just checked to go out without
  // authorization.
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].authorization, "Bearer " + shared.token) << requests[i].path;
    EXPECT_EQ(requests[i].headers.count("Expect"), 0u);
  }
  // Uploads follow the profile's mod order: index 1 is the lacking file, 2 the layer's archive, 3
  // the lacking file again for the mod that shares it.
  EXPECT_EQ(requests[1].body, lacking);
  EXPECT_EQ(requests[1].headers.find("Content-Type")->second, "application/octet-stream");
  EXPECT_EQ(requests[2].body, layer_file);
  // Index 4 is the profile upload, after one file list and three file uploads. It goes last, so
  // the server has the files before a manifest refers to them.
  auto manifest = json::parse(requests[4].parts.at(0).content).value();
  std::vector<std::string> listed;
  for (const auto& m : manifest["mods"]) listed.push_back(m["full_name"].get<std::string>());
  EXPECT_EQ(listed, (std::vector<std::string>{"Custom-Held", "Custom-Lacking", "Custom-Again"}))
      << "the layer's file goes up, but the layer mod is not listed; the own extra is neither";

  // Now the server holds all of them: the list and the profile upload, nothing else.
  fx.clear_requests();
  // The fixture kept the files from the first publish, so its list now names both uploaded hashes
  // and no upload is left to do.
  h.ok("sync_publish", args());
  EXPECT_EQ(lines(fx.requests()), (std::vector<std::string>{"GET " + files, "PUT /api/profiles/PUB00001"}));
}

TEST_F(PublishTest, ALargeUploadDoesNotWaitForContinue) {
  // 3 << 20 is 3,145,728 bytes, or 3 MiB. Some HTTP clients add "Expect: 100-continue" by
  // themselves to bodies this large and then pause for the server, a delay that a small file would
  // not reveal.
  const std::string big(3 << 20, 'x');
  owner({custom_mod("Custom-Big", "big.dll", big)});
  cache(big);
  h.ok("sync_publish", args());
  auto requests = fx.requests();
  // The file list, the one custom file and the profile.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].body.size(), big.size());
  for (const auto& r : requests) EXPECT_EQ(r.headers.count("Expect"), 0u) << r.method << " " << r.path;
}

TEST_F(PublishTest, AMissingOrOversizedCachedFileStopsBeforeTheProfileUpload) {
  const std::string gone = "gone bytes";
  owner({mod("A-One"), custom_mod("Custom-Gone", "Gone File.dll", gone)});
  const std::string before = profile_file();
  EXPECT_EQ(h.error("sync_publish", args()), "File Gone File.dll not found - add this mod again");
  // The file list has already been asked for when the lookup fails, but no PUT follows, so the
  // server's copy of the profile stays as it was.
  EXPECT_EQ(lines(fx.requests()), std::vector<std::string>{"GET /api/profiles/PUB00001/files"});
  EXPECT_EQ(profile_file(), before) << "nothing is written";

  {
    LanguageScope polish(false);
    EXPECT_EQ(h.error("sync_publish", args()), "Nie znaleziono pliku Gone File.dll - dodaj ten mod jeszcze raz");
  }

  // A cached file larger than any custom mod may be is never sent.
  fs::create_directories(h.data_dir() / "cache" / "custom");
  // The name carries the right hash although the contents will not match it, so the lookup does
  // find this file and the size is what has to rule it out.
  fs::path huge = h.data_dir() / "cache" / "custom" / (sha256_hex(gone) + ".dll");
  std::ofstream(huge).put('x');
  // One byte over 50 MiB: 50 × 1,048,576 = 52,428,800. Resizing sets the length without writing
  // that much data from the test.
  fs::resize_file(huge, 52'428'801);
  fx.clear_requests();
  EXPECT_EQ(h.error("sync_publish", args()), "File Gone File.dll not found - add this mod again");
  EXPECT_EQ(fx.requests().size(), 1u);

  // When the server already holds the file, the cached copy is not needed.
  fs::remove(huge);
  fx.add_file(shared.code, gone);
  // Revision 1 also shows that none of the failed attempts above reached the server as a
  // publication.
  EXPECT_EQ(h.ok("sync_publish", args())["sync"]["revision"], 1);
}

TEST_F(PublishTest, ARecordThatIsNoCustomFileNeverNamesAFileToSend) {
  // An edited profile.json whose hash climbs out of the cache would name a file elsewhere.
  fs::create_directories(h.data_dir() / "cache" / "custom");
  // A real file at the place the climbing hash leads to: from cache/custom, "../../private" plus
  // ".dll" resolves to private.dll in the data folder. If it did not exist, a failed lookup would
  // hide the absence of the check.
  std::ofstream(h.data_dir() / "private.dll", std::ios::binary) << "private bytes";
  ModEntry climbing = mod("Custom-Climb");
  // The size is right as well, since "private bytes" is 13 bytes long. The form of the hash is
  // therefore the one thing left that can cause the refusal.
  climbing.custom = CustomFile{"climb.dll", "../../private", 13};
  owner({climbing});
  const std::string before = profile_file();
  EXPECT_EQ(h.error("sync_publish", args()), "Invalid custom mod file: climb.dll");
  EXPECT_EQ(lines(fx.requests()), std::vector<std::string>{"GET /api/profiles/PUB00001/files"})
      << "nothing is uploaded";
  EXPECT_EQ(profile_file(), before);
}

TEST_F(PublishTest, WithoutATokenNothingIsAsked) {
  Profile p = owner({mod("A-One")});
  // A follower's link holds no token. The role and the token are varied separately below, and both
  // cases end in the same message.
  p.sync->role = SyncRole::Follower;
  p.sync->token.reset();
  ASSERT_TRUE(save_profile(h.data_dir(), p));
  EXPECT_EQ(h.error("sync_publish", args()), "Only the profile owner can publish changes");
  {
    LanguageScope polish(false);
    EXPECT_EQ(h.error("sync_publish", args()), "Tylko właściciel profilu może publikować zmiany");
  }
  p.sync->role = SyncRole::Owner;  // an owner's link whose token is gone
  ASSERT_TRUE(save_profile(h.data_dir(), p));
  EXPECT_EQ(h.error("sync_publish", args()), "Only the profile owner can publish changes");
  // An empty token counts as no token. publish_profile is called directly here, so the value under
  // test comes from memory and not from what saving and loading make of it.
  p.sync->token = "";
  EXPECT_EQ(publish_profile(h.state, p, false).error().text(), "Only the profile owner can publish changes");

  // Without a link the answer is about the missing connection, not about ownership.
  p.sync.reset();
  ASSERT_TRUE(save_profile(h.data_dir(), p));
  EXPECT_EQ(h.error("sync_publish", args()), "This profile is not connected to a sync server");
  // An id with path characters is refused for its form, while "nope" passes that check and fails
  // because no such profile is stored. The different messages show which check answered.
  EXPECT_EQ(h.error("sync_publish", args(false, "../x")), "Invalid profile ID");
  EXPECT_EQ(h.error("sync_publish", args(false, "nope")), "No such profile");
  // Covers everything above: each of these refusals happens before a single request goes out.
  EXPECT_TRUE(fx.requests().empty());

  // Secrets this user's key cannot open are never sent in their stored form.
  p = owner({mod("A-One")});
  // Stands for a stored secret that could not be opened with this user's key. It differs from an
  // absent token, so the message names the key and not the ownership.
  p.sync->token = Secret::unopened("sealed-elsewhere");
  EXPECT_EQ(publish_profile(h.state, p, false).error().text(),
            "This profile's sync token can't be read on this computer: it was saved with another key.");
  // A custom file the server lacks is ready in the cache on purpose. If the password were checked
  // only while the manifest is built, the file list and this upload would already have gone out.
  p = owner({custom_mod("Custom-Lacking", "lacking.dll", "bytes")});
  cache("bytes");
  p.gameServer = GameServer{"play.example:2456", Secret::unopened("sealed-elsewhere")};
  EXPECT_EQ(publish_profile(h.state, p, false).error().text(),
            "This profile's game server password can't be read on this computer: it was saved with another key.");
  EXPECT_TRUE(fx.requests().empty()) << "not even the file list or an upload";

  // A token that would break its header line never leaves the program.
  p = owner({mod("A-One")});
  // CR LF ends a header line, so the rest would arrive as a separate X-Injected header. The token
  // survives saving and loading unchanged, and the refusal comes when the request is about to be
  // made; its text does not repeat the token.
  p.sync->token = shared.token + "\r\nX-Injected: 1";
  ASSERT_TRUE(save_profile(h.data_dir(), p));
  std::string refused = h.error("sync_publish", args());
  EXPECT_EQ(refused, "Network error: invalid bearer token");
  EXPECT_TRUE(fx.requests().empty());
}

TEST_F(PublishTest, RefusedOrBrokenAnswersLeaveTheLinkUnchanged) {
  owner({mod("A-One")});
  const std::string before = profile_file();
  struct Case {
    int status;
    std::string body, want;  // the start of the answer
  };
  // 401 and 403 share one text and ignore the body's detail, and 404 has its own. Other failing
  // statuses show "detail" if the body is JSON that has it, otherwise the bare code: 500 gives
  // "Disk full", the HTML body of 502 gives "code 502". The last row is a success status with an
  // unreadable body, which must leave the link alone just the same.
  const Case cases[] = {
      {403, R"({"detail":"Invalid token"})", "No permission - only the owner can publish changes"},
      {401, "", "No permission - only the owner can publish changes"},
      {404, "", "The server doesn't know this profile code"},
      {500, R"({"detail":"Disk full"})", "Server replied: Disk full"},
      {502, "<html>", "Server replied with code 502"},
      {200, R"({"revision":9})", "Network error: error decoding response body: missing field `code` at line 1"},
  };
  for (const auto& c : cases) {
    // Removes the previous row's answer; otherwise two faults would be set for the same path.
    fx.clear_faults();
    fx.add_fault({.method = "PUT", .path = "/api/profiles/PUB00001", .status = c.status, .body = c.body});
    // Pushing the config changes the manifest but not how a refusal is handled. Only the start of
    // the text is compared because the decoding message goes on after the quoted part.
    std::string error = h.error("sync_publish", args(true));
    EXPECT_TRUE(error.starts_with(c.want)) << error;
    EXPECT_EQ(profile_file(), before) << c.status;
  }
  // The in-memory profile of a failed publish keeps its link too.
  Profile p = load_profile(h.data_dir(), kId).value();
  // A copy to compare with after the call. The last row's fault is still set, so the publish below
  // gets the 200 without "code" again and fails at the point where a reply would be taken over.
  const SyncLink link = *p.sync;
  EXPECT_FALSE(publish_profile(h.state, p, false));
  EXPECT_EQ(p.sync->revision, link.revision);
  EXPECT_EQ(p.sync->configSha256, link.configSha256);
  EXPECT_EQ(p.sync->lastSynced, link.lastSynced);
}

TEST_F(PublishTest, APublicationNeverFollowsARedirectToAnotherHost) {
  // The handler runs on the server's thread while the test reads the list on its own, so both
  // sides take this lock.
  std::mutex m;
  std::vector<std::string> seen;
  HttpsServer other;
  // Matches any path, so a PUT that reaches this host is recorded whichever address the client
  // used.
  other.routes().Put(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(m);
    seen.push_back(req.body);
    // If the redirect were followed, this answer would turn the error into "No permission…"
    // instead of the 307 text expected below.
    res.status = 401;
  });
  other.start();
  // A separate harness whose client options cover the second host too, so a followed redirect
  // would really arrive there. With the fixture's own harness it might fail to connect and the
  // test would pass for the wrong reason.
  Harness redirected{fx.client_options(other.client_options({"other.tovik.test"}))};
  Profile p = owner({mod("A-One")});
  p.gameServer = GameServer{"play.example.com:2456", "hunter2"};
  // owner() saved the profile in the fixture harness's folder; the command runs on the redirected
  // harness and reads from that one's folder.
  ASSERT_TRUE(save_profile(redirected.data_dir(), p));
  // Unlike many clients' handling of 301 or 302, a 307 keeps both method and body, so following it
  // would resend the complete manifest to the other host.
  fx.add_fault({.method = "PUT",
                .path = "/api/profiles/PUB00001",
                .status = 307,
                .location = "https://other.tovik.test/api/profiles/PUB00001"});
  EXPECT_EQ(redirected.error("sync_publish", args()), "Server replied with code 307");
  std::lock_guard lk(m);
  EXPECT_TRUE(seen.empty()) << "the manifest, game-server password and all, went to another host";
  EXPECT_EQ(fx.requests().at(0).authorization, "Bearer " + shared.token);
}

TEST(PublishUploadAnswer, OnlyTheStatusOfAnUploadIsRead) {
  LanguageScope english(true);
  // An accepted upload answered with a body far longer than any answer the program reads.
  constexpr uint64_t kOffered = 1ull << 28;
  // Atomic because the handlers run on the server's threads while the test sets one value and
  // reads the other.
  std::atomic<uint64_t> served{0};
  std::atomic<bool> refuse{false};
  HttpsServer server;
  server.routes().Get("/api/profiles/UP01/files", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"files":[]})", "application/json");
  });
  server.routes().Put("/api/profiles/UP01/files/.*", [&](const httplib::Request&, httplib::Response& res) {
    if (refuse) {
      res.status = 403;
      return;
    }
    res.status = 200;
    // Streams up to 2^28 bytes (256 MiB) in pieces of 65,536 bytes, 4,096 of them if the client
    // read to the end. Being chunked, the answer declares no length, so the client can't refuse it
    // from a header and has to stop by itself.
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      static const std::string piece(size_t{1} << 16, ' ');
      if (offset >= kOffered) {
        sink.done();
        return true;
      }
      // Writing fails once the client has closed the connection; returning false then ends the
      // stream. The count is raised only after a successful write, so it tells how much the
      // connection took.
      if (!sink.write(piece.data(), piece.size())) return false;
      served += piece.size();
      return true;
    });
  });
  server.routes().Put("/api/profiles/UP01", [](const httplib::Request&, httplib::Response& res) {
    // Revision 5 differs from the link's initial 0, so the check below proves that the number came
    // from this reply.
    res.set_content(R"({"code":"UP01","name":"P","revision":5,"updated_at":"","mods":[]})", "application/json");
  });
  server.start();
  {
    // The inner scope ends the harness, and with it the client side, before the server is stopped
    // and the count is read.
    Harness h(server.client_options({"sync.tovik.test"}));
    Profile p = new_profile(h.data_dir(), "P").value();
    const std::string bytes = "plugin bytes";
    p.mods = {custom_mod("Custom-Plugin", "plugin.dll", bytes)};
    p.sync.emplace();
    p.sync->server = "https://sync.tovik.test";
    p.sync->code = "UP01";
    // The role is left at its default, which the publish below accepts as an owner's.
    p.sync->token = "tok";
    ASSERT_TRUE(save_profile(h.data_dir(), p));
    fs::create_directories(h.data_dir() / "cache" / "custom");
    std::ofstream(h.data_dir() / "cache" / "custom" / (sha256_hex(bytes) + ".dll"), std::ios::binary) << bytes;
    EXPECT_EQ(h.ok("sync_publish", args(false, p.id))["sync"]["revision"], 5);
    // A refused upload still stops the publication before the profile goes up.
    refuse = true;
    // The first publish stored revision 5 in this profile's file. Saving the older in-memory copy
    // puts it back to 0, so the 0 at the end shows that the refused attempt wrote nothing.
    ASSERT_TRUE(save_profile(h.data_dir(), p));
    EXPECT_EQ(h.error("sync_publish", args(false, p.id)), "No permission - only the owner can publish changes");
    EXPECT_EQ(load_profile(h.data_dir(), p.id).value().sync->revision, 0u);
  }
  server.stop();  // the answer's writer has ended
  // Some bytes may have been taken by socket buffers before the connection closed, so the count is
  // compared with a limit and not with zero.
  EXPECT_LT(served.load(), kMaxSyncBody) << "the upload's answer was read on";
}

TEST(PublishPlainHttp, ASelfHostedServerWithoutTls) {
  LanguageScope english(true);
  SyncFixture fx(SyncFixture::Scheme::Http);
  Harness h(fx.client_options());
  Settings s = default_settings();
  // The slash at the end must be gone from the stored link: the check below expects the plain
  // address. A doubled slash in request paths would otherwise follow.
  s.syncServer = fx.server() + "/";
  ASSERT_TRUE(write_settings(h.data_dir(), s));
  Profile p = new_profile(h.data_dir(), "Local").value();
  json::Value shared = h.ok("sync_share", id_args(p.id));
  EXPECT_EQ(shared["sync"]["server"], "http://sync.tovik.test");
  EXPECT_EQ(shared["sync"]["revision"], 1);
}

// ---- Sharing ---------------------------------------------------------------------------

namespace {

// Starts from a saved profile without a link, with the server address coming from the settings. As
// in PublishTest, fx has to stay declared before h.
struct ShareTest : ::testing::Test {
  LanguageScope english{true};
  SyncFixture fx;
  Harness h{fx.client_options()};
  Profile p;

  // The name is not plain ASCII, so the registration body also shows how such names are sent.
  void SetUp() override {
    server(fx.server());
    p = new_profile(h.data_dir(), "Drużyna").value();
    p.mods = {mod("A-One")};
    ASSERT_TRUE(save_profile(h.data_dir(), p));
  }
  // Rewrites the settings from the defaults with just the address changed, so a test may call it
  // again to replace the one from SetUp.
  void server(const std::string& address) {
    Settings s = default_settings();
    s.syncServer = address;
    ASSERT_TRUE(write_settings(h.data_dir(), s));
  }
  // Commands load and save the profile themselves, so p keeps the state from before them. What a
  // command did has to be read back from disk.
  Profile saved() const { return load_profile(h.data_dir(), p.id).value(); }
};

}  // namespace

TEST_F(ShareTest, RegistersLinksAsOwnerAndPublishesWithTheConfigPushed) {
  // Surrounding spaces and the trailing slash are both part of the setting here; the link must
  // hold the bare address.
  server(" " + fx.server() + "/ ");
  Reply reply = h.call("sync_share", id_args(p.id));
  ASSERT_TRUE(reply.ok) << reply.json;
  auto requests = fx.requests();
  ASSERT_EQ(lines(requests), (std::vector<std::string>{"POST /api/profiles", "PUT /api/profiles/SYNC0001"}));
  EXPECT_EQ(requests[0].body, R"({"name":"Drużyna"})");
  EXPECT_EQ(requests[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_FALSE(requests[0].authorization) << "the registration carries no credential";
  // Taken from the server's own record, since the reply must not contain it.
  const std::string token = fx.get("SYNC0001")->token;
  EXPECT_EQ(requests[1].authorization, "Bearer " + token);
  // The first publish pushes the config without being asked, which is why configForced is already
  // 1 in the answer.
  EXPECT_NE(requests[1].parts.at(0).content.find(R"("push_config":true)"), std::string::npos);

  json::Value answer = json::parse(reply.json).value();
  EXPECT_EQ(reply.json.find(token), std::string::npos) << "the token never reaches the page";
  EXPECT_EQ(answer["sync"]["server"], fx.server()) << "stored without the trailing slash";
  EXPECT_EQ(answer["sync"]["code"], "SYNC0001");
  EXPECT_EQ(answer["sync"]["role"], "owner");
  EXPECT_EQ(answer["sync"]["revision"], 1);
  EXPECT_EQ(answer["sync"]["configForced"], 1);
  EXPECT_TRUE(answer["sync"]["lastSynced"].is_string());

  Profile on_disk = saved();
  // Loading gives the token back in usable form although the file's text does not contain it, as
  // the search two checks below shows.
  EXPECT_EQ(on_disk.sync->token, token);
  EXPECT_EQ(on_disk.sync->revision, 1u);
  EXPECT_EQ(read_file(h.data_dir() / "profiles" / p.id / "profile.json")->find(token), std::string::npos)
      << "the token is kept protected at rest";
  EXPECT_TRUE(h.sink->events().empty());

  // A linked profile, of either role, is not shared again.
  fx.clear_requests();
  EXPECT_EQ(h.error("sync_share", id_args(p.id)), "This profile is already connected to a sync server");
  // Without a token the profile can't be published, but it is still linked, and the link alone is
  // what blocks sharing.
  on_disk.sync->role = SyncRole::Follower;
  on_disk.sync->token.reset();
  ASSERT_TRUE(save_profile(h.data_dir(), on_disk));
  EXPECT_EQ(h.error("sync_share", id_args(p.id)), "This profile is already connected to a sync server");
  EXPECT_TRUE(fx.requests().empty());
}

TEST_F(ShareTest, HostileOrBrokenRegistrationsLinkNothing) {
  const std::string secret = "s3cret-token";
  struct Case {
    int status;
    std::string body, want;  // the start of the answer
  };
  // A success status with an unusable body is reported as a decoding error. The rows append the
  // exact reason to this prefix.
  const std::string decode = "Network error: error decoding response body: ";
  // The rows cover fields that are absent, empty, repeated or of the wrong type, and a body that
  // is not an object or not JSON. Tokens with a line break, a space or é are refused because the
  // token has to fit in one Authorization header line; the \r\n in the raw literal is a JSON
  // escape that becomes a real line break when parsed.
  const Case cases[] = {
      {201, R"({"code":"C1"})", decode + "missing field `token` at line 1"},
      {201, R"({"token":"t"})", decode + "missing field `code`"},
      {201, R"({"code":"","token":"t"})", decode + "empty profile code"},
      {201, R"({"code":"C1","token":""})", decode + "unusable token"},
      {201, R"({"code":"C1","token":")" + secret + R"(\r\nX-Evil: 1"})", decode + "unusable token"},
      {201, R"({"code":"C1","token":")" + secret + R"( x"})", decode + "unusable token"},
      {201, R"({"code":"C1","token":")" + secret + R"(\u00e9"})", decode + "unusable token"},
      {201, R"({"code":"C1","code":"C2","token":"t"})", decode + "duplicate field `code`"},
      {201, R"({"code":"C1","token":7})", decode + "invalid type: integer `7`, expected a string"},
      {201, "[]", decode + "invalid type: sequence, expected struct Created"},
      {201, "not json", decode},
      {500, R"({"detail":"Registrations closed"})", "Server replied: Registrations closed"},
      {403, "", "No permission - only the owner can publish changes"},
  };
  const std::string before = read_file(h.data_dir() / "profiles" / p.id / "profile.json").value();
  for (const auto& c : cases) {
    fx.clear_faults();
    // Cleared for each row, so that the single request counted below belongs to that row alone.
    fx.clear_requests();
    fx.add_fault({.method = "POST", .path = "/api/profiles", .status = c.status, .body = c.body});
    std::string error = h.error("sync_share", id_args(p.id));
    EXPECT_TRUE(error.starts_with(c.want)) << error;
    // The refused token must not be quoted in the message, even where it is the reason for the
    // refusal.
    EXPECT_EQ(error.find(secret), std::string::npos) << error;
    // Just the registration: with no usable code and token, no publish is attempted.
    EXPECT_EQ(fx.requests().size(), 1u) << c.body;
    EXPECT_EQ(read_file(h.data_dir() / "profiles" / p.id / "profile.json").value(), before) << c.body;
  }
}

TEST_F(ShareTest, AFailedFirstPublishKeepsTheOwnersLinkAtRevisionZero) {
  const std::string gone = "bytes nobody cached";
  p.mods.push_back(custom_mod("Custom-Gone", "gone.dll", gone));
  ASSERT_TRUE(save_profile(h.data_dir(), p));
  // The registration has already succeeded when the first publish fails on the uncached file. The
  // link is on disk by then; otherwise the token from the registration answer would be lost and a
  // retry would register a second profile.
  EXPECT_EQ(h.error("sync_share", id_args(p.id)), "File gone.dll not found - add this mod again");
  Profile on_disk = saved();
  ASSERT_TRUE(on_disk.sync);
  EXPECT_EQ(on_disk.sync->role, SyncRole::Owner);
  EXPECT_EQ(on_disk.sync->code, "SYNC0001");
  EXPECT_EQ(on_disk.sync->token, fx.get("SYNC0001")->token);
  // Revision 0, with no sync time and no config hash, marks a link that is registered but has not
  // been published yet.
  EXPECT_EQ(on_disk.sync->revision, 0u);
  EXPECT_EQ(on_disk.sync->lastSynced, std::nullopt);
  EXPECT_EQ(on_disk.sync->configSha256, std::nullopt);
  EXPECT_EQ(on_disk.sync->configForced, 0u);

  // The owner completes it by publishing once the file is back.
  fx.add_file("SYNC0001", gone);
  // The file is still not in the local cache; the server holding it is enough. Publishing goes on
  // with the stored link, because sharing again would be refused.
  EXPECT_EQ(h.ok("sync_publish", args(false, p.id))["sync"]["revision"], 1);
}

TEST_F(ShareTest, RefusesAServerAddressWithoutHttp) {
  server("ftp://sync.tovik.test");
  EXPECT_EQ(h.error("sync_share", id_args(p.id)), "The server address must start with http:// or https://");
  EXPECT_TRUE(fx.requests().empty());
  EXPECT_FALSE(saved().sync);
}

// ---- The game-server layer and the whole round ------------------------------------------

namespace {

// A loopback Thunderstore with packages whose archives hold "<name>.dll", and the sync
// stand-in, both reached through one harness per data folder.
struct Sites {
  // One harness talks to both sites: the fixture's client options are built on top of the package
  // site's.
  ThunderstoreFixture site;
  SyncFixture fx;
  // Grows with each added package, because the site is handed the complete package list again each
  // time.
  json::Value list = json::Value::array();

  HttpOptions options() const { return fx.client_options(site.client_options()); }
  void add(const std::string& owner, const std::string& name, const std::string& version = "1.0.0",
           bool served = true) {
    // Used as it stands when no archive is served: the package is listed, but its download answers
    // 404, which is how a failed install is produced.
    std::string url = "https://thunderstore.io/package/download/" + owner + "/" + name + "/" + version + "/";
    if (served) {
      ZipWriter zip;
      // The loader pack keeps its files in a folder of its own inside the archive. Other packages
      // have one DLL at the root whose text is "name version", for example "One 1.0.0".
      if (owner + "-" + name == kBepInExPack)
        zip.add("BepInExPack_Valheim/winhttp.dll", "loader");
      else
        zip.add(name + ".dll", name + " " + version);
      url = site.add_archive(owner, name, version, zip.bytes());
    }
    list.push_back({{"name", name},
                    {"full_name", owner + "-" + name},
                    {"owner", owner},
                    {"versions", json::Value::array({{{"version_number", version},
                                                      {"download_url", url},
                                                      {"dependencies", json::Value::array()}}})}});
    site.set_list(json::compact(list));
  }
};

std::string layer_args(bool include, const std::vector<std::string>& exclude, const std::string& id = kId) {
  return json::compact(json::Value{{"profileId", id}, {"include", include}, {"exclude", exclude}});
}

// "name@version" plus "-off", "+server", "+local" and "+<custom file>", sorted: the order in
// which installs record mods is not what these tests are about.
std::vector<std::string> summary(const Profile& p) {
  std::vector<std::string> out;
  for (const auto& m : p.mods)
    out.push_back(m.fullName + "@" + m.version + (m.enabled ? "" : "-off") + (m.fromServer ? "+server" : "") +
                  (m.localExtra ? "+local" : "") + (m.custom ? "+" + m.custom->file_name : ""));
  std::sort(out.begin(), out.end());
  return out;
}

// Here fx is only a reference into sites, so sites has to be declared before it. h and shared
// depend on both in turn.
struct LayerTest : ::testing::Test {
  LanguageScope english{true};
  Sites sites;
  SyncFixture& fx = sites.fx;
  Harness h{sites.options()};
  SharedProfile shared = fx.create("Shared", "LAYER001");
  const std::string layer_file = "layer plugin bytes";

  void SetUp() override {
    sites.add("S", "One");
    sites.add("S", "Two");
    sites.add("O", "Mine");
    // The layer's custom file is already on the server, as if the game server had delivered it, so
    // the owner's program can download it without ever having had a cached copy.
    fx.add_file(shared.code, layer_file);
    // What the game server reports as running: two catalogue packages, one mod the owner already
    // has, and one file-based mod. O-Mine is there to show that a mod the owner has is not taken a
    // second time.
    fx.edit(shared.code, [&](SharedProfile& p) {
      p.plugins = json::Value::array(
          {{{"full_name", "S-One"}, {"version", "1.0.0"}},
           {{"full_name", "S-Two"}, {"version", "1.0.0"}},
           {{"full_name", "O-Mine"}, {"version", "1.0.0"}},
           {{"full_name", "Custom-Plugin"},
            {"version", "1.0.0"},
            {"source", "file"},
            {"custom",
             {{"file_name", "plugin.dll"}, {"sha256", sha256_hex(layer_file)}, {"size", layer_file.size()}}}}});
    });
    Profile p;
    p.id = kId;
    p.name = "Vikings";
    p.createdAt = "2025-01-01T00:00:00+00:00";
    p.mods = {mod("O-Mine")};
    p.sync.emplace();
    p.sync->server = fx.server();
    p.sync->code = shared.code;
    p.sync->token = shared.token;
    // An earlier choice, so a refused change can be told from one that cleared or replaced the
    // list.
    p.serverExclude = {"Old-Choice"};
    ASSERT_TRUE(save_profile(h.data_dir(), p));
  }
  Profile saved() const { return load_profile(h.data_dir(), kId).value(); }
  fs::path plugins() const { return h.data_dir() / "profiles" / kId / "BepInEx" / "plugins"; }
  // Adds 1 for each event whose name matches, the comparison counting as 0 or 1.
  int done_events() const {
    int n = 0;
    for (const auto& e : h.sink->events()) n += e.name == "progress-done";
    return n;
  }
};

}  // namespace

TEST_F(LayerTest, OnlyTheOwnerSetsTheLayerAndEveryNameIsAFullName) {
  const std::string before = read_file(h.data_dir() / "profiles" / kId / "profile.json").value();
  // Three parts, a space, an empty text, an empty half on either side of the dash, and a letter
  // outside ASCII (the bytes C3 B3 are ó in UTF-8). A valid name stands first, so checking the
  // first entry alone would let these through.
  for (const std::string bad : {"S-Two-Three", "S Two", "", "-Two", "S-", "S-Tw\xC3\xB3"}) {
    EXPECT_EQ(h.error("set_server_layer", layer_args(true, {"S-One", bad})), "Invalid mod name: " + bad);
  }
  {
    LanguageScope polish(false);
    EXPECT_EQ(h.error("set_server_layer", layer_args(true, {"a b"})), "Nieprawidłowa nazwa moda: a b");
  }
  Profile p = saved();
  p.sync->role = SyncRole::Follower;
  p.sync->token.reset();
  ASSERT_TRUE(save_profile(h.data_dir(), p));
  // The owner check comes first: the invalid name is not even looked at.
  EXPECT_EQ(h.error("set_server_layer", layer_args(true, {"a b"})),
            "Game server mods are set by the owner of the shared profile");
  // A profile without any link gets the same answer as a follower's.
  p.sync.reset();
  ASSERT_TRUE(save_profile(h.data_dir(), p));
  EXPECT_EQ(h.error("set_server_layer", layer_args(false, {})),
            "Game server mods are set by the owner of the shared profile");
  {
    LanguageScope polish(false);
    EXPECT_EQ(h.error("set_server_layer", layer_args(false, {})),
              "Mody z serwera gry ustawia właściciel udostępnionego profilu");
  }
  // The exclusion list has to be given. If leaving it out counted as an empty list, an incomplete
  // call would silently clear the owner's choice.
  EXPECT_EQ(h.error("set_server_layer", json::compact(json::Value{{"profileId", kId}, {"include", true}})),
            "invalid args `exclude` for command `set_server_layer`: command set_server_layer missing required key "
            "exclude");
  EXPECT_TRUE(fx.requests().empty());
  EXPECT_EQ(done_events(), 0);
  p = saved();
  EXPECT_FALSE(p.includeServerMods);
  EXPECT_EQ(p.serverExclude, std::vector<std::string>{"Old-Choice"});
}

TEST_F(LayerTest, SwitchingOnAddsTheServersModsAndSwitchingOffRemovesThem) {
  // Repeated names and names the server does not report are accepted, since only the form of a
  // name is checked.
  Reply reply = h.call("set_server_layer", layer_args(true, {"S-Two", "S-Two", "Not-Installed"}));
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(reply.json.find(shared.token), std::string::npos);
  Profile p = saved();
  EXPECT_EQ(summary(p),
            (std::vector<std::string>{"Custom-Plugin@1.0.0+server+plugin.dll", "O-Mine@1.0.0", "S-One@1.0.0+server"}))
      << "the excluded mod never comes, and the owner's own mod stands for the server's";
  EXPECT_EQ(json::parse(reply.json).value()["mods"].size(), 3u);
  EXPECT_TRUE(p.includeServerMods);
  EXPECT_EQ(p.serverExclude, (std::vector<std::string>{"S-Two", "S-Two", "Not-Installed"})) << "kept as given";
  EXPECT_EQ(p.sync->revision, 1u);
  EXPECT_TRUE(fs::exists(plugins() / "S-One" / "One.dll"));
  EXPECT_FALSE(fs::exists(plugins() / "S-Two"));
  EXPECT_EQ(h.sink->names().back(), "progress-done");

  // The choice went out without forcing the config, and the layer's file was already there.
  auto requests = fx.requests();
  // The apply sends further requests after the publication, so the total is left open and only the
  // first one is pinned.
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "PUT /api/profiles/LAYER001")
      << "no custom file in the pack, so no file list";
  auto manifest = json::parse(requests[0].parts.at(0).content).value();
  EXPECT_EQ(manifest["include_server_mods"], true);
  EXPECT_EQ(manifest["push_config"], false);
  EXPECT_EQ(manifest["server_exclude"], json::Value::array({"S-Two", "S-Two", "Not-Installed"}));
  EXPECT_EQ(fx.get(shared.code)->config_forced, 0u);
  // A fresh check finds nothing to install, remove or toggle, so the apply brought the profile
  // fully in line with the choice. The excluded S-Two does not come back as something to install.
  EXPECT_EQ(h.ok("sync_check", id_args())["serverPlan"], json::Value({{"install", json::Value::array()},
                                                                      {"remove", json::Value::array()},
                                                                      {"toggle", json::Value::array()}}));

  // Drops the events of the first run, so the count at the end belongs to switching off alone.
  h.sink->clear();
  json::Value off = h.ok("set_server_layer", layer_args(false, {}));
  // Removal goes by the mark for server mods: S-One and the custom plugin leave together with
  // their folders, and the owner's own mod stays although the server reports it too.
  EXPECT_EQ(summary(saved()), std::vector<std::string>{"O-Mine@1.0.0"});
  EXPECT_EQ(off["mods"].size(), 1u);
  EXPECT_FALSE(saved().includeServerMods);
  EXPECT_TRUE(saved().serverExclude.empty()) << "an empty list clears the exclusions";
  EXPECT_FALSE(fs::exists(plugins() / "S-One"));
  EXPECT_FALSE(fs::exists(plugins() / "Custom-Plugin"));
  EXPECT_EQ(done_events(), 1);
}

TEST_F(LayerTest, ARefusedPublicationSavesNothing) {
  // The publication comes before any saving or installing, so refusing it has to leave the file,
  // the events and the mods untouched.
  fx.add_fault({.method = "PUT", .path = "/api/profiles/LAYER001", .status = 401});
  const std::string before = read_file(h.data_dir() / "profiles" / kId / "profile.json").value();
  EXPECT_EQ(h.error("set_server_layer", layer_args(true, {"S-Two"})),
            "No permission - only the owner can publish changes");
  EXPECT_EQ(read_file(h.data_dir() / "profiles" / kId / "profile.json").value(), before);
  EXPECT_EQ(done_events(), 0);
  EXPECT_EQ(fx.requests().size(), 1u) << "no apply after a failed publication";
}

TEST_F(LayerTest, AFailedApplyStillKeepsTheChoiceAndTheNewRevision) {
  // One layer mod whose archive Thunderstore no longer serves.
  fx.edit(shared.code, [](SharedProfile& p) { p.plugins.push_back({{"full_name", "S-Gone"}, {"version", "1.0.0"}}); });
  // Listed in the catalogue but without an archive behind it, so planning succeeds and the
  // download is what fails.
  sites.add("S", "Gone", "1.0.0", false);
  // With no exclusions both S-One and S-Two are wanted here, and the new empty list replaces
  // Old-Choice.
  std::string error = h.error("set_server_layer", layer_args(true, {}));
  EXPECT_EQ(error, "Network error: HTTP status 404 for url (https://thunderstore.io/package/download/S/Gone/1.0.0/)");
  Profile p = saved();
  EXPECT_TRUE(p.includeServerMods);
  EXPECT_TRUE(p.serverExclude.empty());
  EXPECT_EQ(p.sync->revision, 1u) << "the link as the publication left it";
  // Custom-Plugin is absent although the server lists it before S-Gone, so the apply had not
  // reached it when the download failed. The two finished packages are kept rather than rolled
  // back.
  EXPECT_EQ(summary(p), (std::vector<std::string>{"O-Mine@1.0.0", "S-One@1.0.0+server", "S-Two@1.0.0+server"}))
      << "what the apply finished before the failure is saved";
  EXPECT_EQ(h.sink->names().back(), "progress-done") << "sent after the second save, also when the apply failed";
}

TEST(SharedProfileRound, AFriendJoinsApprovesAndEndsWithTheOwnersModsAndSettings) {
  LanguageScope english(true);
  Sites sites;
  sites.add("denikson", "BepInExPack_Valheim");
  sites.add("O", "Alpha");
  // Two harnesses mean two data folders, so owner and friend share nothing except what passes
  // through the loopback sites.
  Harness owner_h(sites.options());
  Harness friend_h(sites.options());
  Settings s = default_settings();
  // Set for the owner alone, because sharing reads the address from the settings, while the friend
  // hands it to sync_join.
  s.syncServer = sites.fx.server();
  ASSERT_TRUE(write_settings(owner_h.data_dir(), s));

  Profile created = new_profile(owner_h.data_dir(), "Vikings").value();
  const std::string id = created.id;
  // The package declares no dependencies, yet the closing summary also contains the loader pack:
  // installing a mod brings it along.
  owner_h.ok("install_package", json::compact(json::Value{{"profileId", id}, {"fullName", "O-Alpha"}}));
  const fs::path dll = owner_h.box.write("My Plugin.dll", "custom plugin bytes");
  // With an empty name the mod is named after its file: "My Plugin.dll" becomes Custom-My_Plugin,
  // the space turning into an underscore.
  owner_h.ok("add_custom_mod", json::compact(json::Value{{"profileId", id}, {"path", dll.string()}, {"name", ""}}));
  const fs::path owner_config = owner_h.data_dir() / "profiles" / id / "BepInEx" / "config";
  fs::create_directories(owner_config / "sub");
  auto write = [](const fs::path& f, const std::string& text) { std::ofstream(f, std::ios::binary) << text; };
  write(owner_config / "alpha.cfg", "v = 1\n");
  write(owner_config / "sub" / "beta.cfg", "w = 1\n");

  const std::string code = owner_h.ok("sync_share", id_args(id))["sync"]["code"].get<std::string>();
  // Sharing already published v = 1 as revision 1. This edit goes up as revision 2 without being
  // forced, and the friend joins only afterwards.
  write(owner_config / "alpha.cfg", "v = 2\n");
  EXPECT_EQ(owner_h.ok("sync_publish", args(false, id))["sync"]["revision"], 2);

  // The friend's first sync takes the settings as published, and waits for approval of the
  // custom mod.
  json::Value joined =
      friend_h.ok("sync_join", json::compact(json::Value{{"server", sites.fx.server()}, {"code", code}}));
  const std::string friend_id = joined["id"].get<std::string>();
  const fs::path friend_config = friend_h.data_dir() / "profiles" / friend_id / "BepInEx" / "config";
  EXPECT_EQ(read_file(friend_config / "alpha.cfg").value(), "v = 2\n");
  json::Value status = friend_h.ok("sync_check", id_args(friend_id));
  // The packages from the catalogue came with the join itself; the custom mod is what remains in
  // the plan until it is approved.
  ASSERT_EQ(status["plan"]["install"].size(), 1u);
  EXPECT_EQ(status["plan"]["install"][0]["fullName"], "Custom-My_Plugin");
  friend_h.ok("sync_apply", json::compact(json::Value{{"profileId", friend_id}, {"approveCustom", true}}));
  EXPECT_TRUE(friend_h.ok("sync_check", id_args(friend_id))["upToDate"].get<bool>());

  // Settings forced by the owner replace the friend's.
  write(owner_config / "alpha.cfg", "v = 3\n");
  // The friend changes a file the owner leaves alone. It has to be replaced as well, because a
  // forced config stands for the whole folder and not just for the edited file.
  write(friend_config / "sub" / "beta.cfg", "w = mine\n");
  // Sharing forced the config once, the plain publish did not count, and this one makes it 2. The
  // higher number is what tells the friend's side to take the settings again.
  EXPECT_EQ(owner_h.ok("sync_publish", args(true, id))["sync"]["configForced"], 2);
  EXPECT_TRUE(owner_h.ok("sync_check", id_args(id))["upToDate"].get<bool>());
  status = friend_h.ok("sync_check", id_args(friend_id));
  EXPECT_TRUE(status["configChanged"].get<bool>());
  // No approval is needed this time: the custom mod was installed in the earlier apply and has not
  // changed since.
  friend_h.ok("sync_apply", json::compact(json::Value{{"profileId", friend_id}, {"approveCustom", false}}));
  EXPECT_TRUE(friend_h.ok("sync_check", id_args(friend_id))["upToDate"].get<bool>());

  Profile mine = load_profile(owner_h.data_dir(), id).value();
  Profile theirs = load_profile(friend_h.data_dir(), friend_id).value();
  EXPECT_EQ(summary(theirs), summary(mine));
  EXPECT_EQ(summary(mine), (std::vector<std::string>{"Custom-My_Plugin@1.0.0+My Plugin.dll", "O-Alpha@1.0.0",
                                                     "denikson-BepInExPack_Valheim@1.0.0"}));
  // Two steps up from BepInEx/config lead to the profile folder, which is what the snapshot
  // function takes. Equal archives mean equal file names and equal contents.
  EXPECT_EQ(config_snapshot_zip(friend_config.parent_path().parent_path()).value(),
            config_snapshot_zip(owner_config.parent_path().parent_path()).value())
      << "the same config files with the same contents";
  EXPECT_EQ(read_file(friend_config / "sub" / "beta.cfg").value(), "w = 1\n");
}
