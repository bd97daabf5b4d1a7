/*
 * Tests the updater from reading a version or manifest to starting the installer. The fixture
 * tests serve a manifest and packages from a test HTTPS server, then run check_app_update, which
 * fills the pending slot, and install_app_update, which empties it, downloads, verifies the
 * signature and hands over the bytes. Real minisign keys sign the packages, while the install step
 * is swapped for one that records what it was given. Plain tests cover version order, manifest
 * fields and the built-in key without the server. The last two run the real installer step on a
 * small script and on a write that fails.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <mutex>

#include "core/util.hpp"
#include "lib/update_commands.hpp"
#include "settings/settings.hpp"
#include "support/harness.hpp"
#include "support/https_server.hpp"
#include "updater/config.hpp"
#include "updater/updater.hpp"

using namespace tovik;
namespace fs = std::filesystem;

namespace {

// A minisign key pair made with the minisign tool in a folder of its own.
class Signer {
 public:
  // Generates the pair without a password, so signing needs no prompt. A missing tool shows up as
  // a non-zero status from the shell and leaves ok() false, which SetUp turns into a failed test.
  Signer() {
    std::string cmd = "minisign -G -W -p '" + (box_ / "k.pub").string() + "' -s '" + (box_ / "k.key").string() +
                      "' >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  bool ok() const { return ok_; }
  // The public key in the built-in configuration's form: base64 of the public key file.
  std::string pubkey() const { return base64_encode(box_.read("k.pub")); }

  // base64 of the signature file, as a manifest carries it.
  std::string sign(std::string_view data, std::string_view trusted_comment, bool legacy = false) const {
    // Each call overwrites the same data and signature files, so only the returned string outlives
    // the next call. The trusted comment goes into a single-quoted shell word and must not contain
    // a single quote itself.
    box_.write("data.bin", data);
    std::string cmd = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + (box_ / "k.key").string() +
                      "' -m '" + (box_ / "data.bin").string() + "' -x '" + (box_ / "data.sig").string() + "' -t '" +
                      std::string(trusted_comment) + "' >/dev/null 2>&1";
    // A failed signing gives an empty string rather than an error, so the caller sees it as an
    // empty signature.
    if (std::system(cmd.c_str()) != 0) return {};
    return base64_encode(box_.read("data.sig"));
  }

 private:
  test::Sandbox box_;
  bool ok_ = false;
};

// The key pair is made on the first call and then shared by the tests of this process, because
// running the tool for each test would be wasteful. A second function is needed for the second
// key: each has its own static.
const Signer& release_key() {
  static Signer s;
  return s;
}
const Signer& other_key() {
  static Signer s;
  return s;
}

// 300000 bytes in a fixed pattern that starts with "MZ". The size matters to the tests: it spans
// several 65536-byte pieces, so progress is reported more than once, and it exceeds the
// 100000-byte cap that one test passes to the download.
std::string package_bytes() {
  std::string p = "MZ";
  for (int i = 0; p.size() < 300000; ++i) p += static_cast<char>((i * 131 + 7) % 251);
  return p;
}

// Leaving `notes` at nullopt omits the key altogether, which is a different input from an empty
// string; both are tested. Only the windows-x86_64 entry is written, so url and signature never
// appear at the top level here.
std::string manifest(std::string_view version, std::string_view url, std::string_view signature,
                     std::optional<std::string> notes = std::nullopt) {
  json::Value m = json::Value::object();
  m["version"] = version;
  if (notes) m["notes"] = *notes;
  m["pub_date"] = "2026-11-02T10:00:00Z";
  m["platforms"]["windows-x86_64"] = {{"url", url}, {"signature", signature}};
  return json::compact(m);
}

constexpr std::string_view kPackageUrl = "https://updates.tovik.test/pkg/Tovik_0.3.0_x64-setup.exe";

class UpdaterTest : public testing::Test {
 protected:
  // Routes are registered before the server starts, and the harness comes after it because it
  // takes its client options from the running server. A failed ASSERT here skips the test body,
  // but TearDown still runs, with h possibly null.
  void SetUp() override {
    ASSERT_TRUE(release_key().ok() && other_key().ok()) << "the minisign tool is needed";
    auto& r = server.routes();
    r.Get("/updates/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      // Handlers run on the server's threads while the test changes the manifest through
      // publish(), so both sides take m.
      std::lock_guard lk(m);
      // Status 302 stands for a redirect to plain http. The published body is not sent in that
      // case.
      if (manifest_status == 302) return res.set_redirect("http://updates.tovik.test/updates/latest.json");
      res.status = manifest_status;
      if (manifest_status != 204) res.set_content(manifest_body, "application/json");
    });
    r.Get("/pkg/Tovik_0.3.0_x64-setup.exe", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(m);
      accept = req.get_header_value("Accept");
      res.set_content(package, "application/octet-stream");
    });
    r.Get("/chunked/Tovik_0.3.0_x64-setup.exe", [this](const httplib::Request&, httplib::Response& res) {
      // Chunked transfer sends no Content-Length, so the client cannot know the total. With 300000
      // bytes the provider writes four pieces of 65536 and one of 37856; the next call has offset
      // 300000 and ends the body.
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (offset >= package.size()) {
          sink.done();
          return true;
        }
        size_t n = std::min<size_t>(65536, package.size() - offset);
        sink.write(package.data() + offset, n);
        return true;
      });
    });
    r.Get("/to-http", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://updates.tovik.test/pkg/Tovik_0.3.0_x64-setup.exe");
    });
    r.Get("/huge.exe", [](const httplib::Request&, httplib::Response& res) {
      // Announces 600 MiB, above the 512 MiB limit, without holding it in memory: zeros are made
      // in pieces of at most 64 KiB if the client reads on.
      res.set_content_provider(600u << 20, "application/octet-stream",
                               [](size_t, size_t length, httplib::DataSink& sink) {
                                 std::string zeros(std::min<size_t>(length, 65536), '\0');
                                 sink.write(zeros.data(), zeros.size());
                                 return true;
                               });
    });
    r.Get("/stalled.exe", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        // The first call sends 1000 bytes; the second arrives with a non-zero offset and waits at
        // the gate, so the connection stays open with no data on it.
        if (offset > 0) {
          gate.hold();
          return false;
        }
        sink.write(package.data(), 1000);
        return true;
      });
    });
    r.Get("/missing.exe", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    r.Get("/withheld.exe", [](const httplib::Request&, httplib::Response& res) { res.status = 451; });
    server.start();
    h = std::make_unique<test::Harness>(server.client_options());
    use_sync_server("https://updates.tovik.test");
  }
  void TearDown() override {
    // The gate goes first, since a /stalled.exe handler may still be waiting in it.
    gate.release();
    h.reset();
    // The services set by the fixture hold a lambda that captures `this`. Putting the defaults
    // back drops it before the fixture is destroyed.
    set_update_services(default_update_services());
  }

  // The sync server comes from settings.json, read again by every check.
  void use_sync_server(const std::string& server) {
    h->box.write("data/settings.json", json::pretty(json::Value{{"syncServer", server}}));
    set_update_services(current_services());
  }
  // Only the key and the install step differ from the defaults, so the tests exercise the real
  // download and verification. The step copies the bytes, as the view need not outlive the call,
  // and reports success without ending the process.
  UpdateServices current_services() {
    UpdateServices svc = default_update_services();
    svc.pubkey = release_key().pubkey();
    svc.install = [this](const updater::Release& rel, std::string_view bytes) -> updater::Outcome<void> {
      std::lock_guard lk(m);
      started.emplace_back(bytes);
      started_version = rel.version;
      return {};
    };
    return svc;
  }

  void publish(std::string body, int status = 200) {
    std::lock_guard lk(m);
    manifest_body = std::move(body);
    manifest_status = status;
  }
  // Publishes a release of `version` and checks, so the slot holds it.
  void offer(std::string_view version, std::string_view url, std::string_view signature) {
    publish(manifest(version, url, signature));
    auto v = h->ok("check_app_update");
    // A failed ASSERT returns from offer() only, and the calling test goes on.
    ASSERT_TRUE(v.is_object()) << v.dump();
  }
  size_t started_count() {
    std::lock_guard lk(m);
    return started.size();
  }

  // Messages are expected in English by default; tests that want Polish open a
  // LanguageScope(false) of their own for a while.
  test::LanguageScope english{true};
  test::StallGate gate;
  test::HttpsServer server;
  std::unique_ptr<test::Harness> h;
  std::mutex m;
  std::string manifest_body;
  int manifest_status = 200;
  std::string package = package_bytes();
  std::string accept;
  std::vector<std::string> started;
  std::string started_version;
};

}  // namespace

// The list pins down the less obvious rules: numeric parts compare as numbers (beta.2 before
// beta.11, 0.2.4 before 0.10.0), a number sorts before a word (alpha.1 before alpha.beta), and a
// pre-release sorts before its release. Build metadata counts too: 0.2.3+build.1 is above 0.2.3,
// although semantic versioning gives both the same precedence.
TEST(UpdaterVersionTest, SemanticVersionOrder) {
  // Each is lower than the next.
  const char* ordered[] = {"0.2.2",          "0.2.3-alpha",   "0.2.3-alpha.1", "0.2.3-alpha.beta", "0.2.3-beta.2",
                           "0.2.3-beta.11",  "0.2.3-rc.1",    "0.2.3",         "0.2.3+build.1",    "0.2.4",
                           "0.10.0",         "1.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = updater::parse_version(ordered[i]);
    auto b = updater::parse_version(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(*a, *b) << ordered[i] << " < " << ordered[i + 1];
  }
  // Refused forms include a wrong number of parts, leading zeros in a core or numeric pre-release
  // part, an empty pre-release or build part, and a "v" prefix.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "v1.2.3", "1.2.x", "1.2.3+"}) {
    EXPECT_FALSE(updater::parse_version(bad)) << bad;
  }
}

TEST(UpdaterManifestTest, FieldsAndTheirErrors) {
  // The result has two layers: an error when the manifest is unusable, otherwise an optional that
  // is empty when there is nothing to offer. Hence the checks on both `r` and `*r`. The second
  // argument is the running version.
  auto read = [](std::string body) { return updater::read_manifest(body, "0.2.3"); };
  // `name` serves as the version when `version` is absent, and the top-level url and signature are
  // used when there is no `platforms` object.
  auto r = read(R"({"name":"0.3.0","notes":"n","url":"https://x/a.exe","signature":"s"})");
  ASSERT_TRUE(r && *r) << (r ? "none" : r.error());
  EXPECT_EQ((*r)->version, "0.3.0");
  EXPECT_EQ((*r)->url, "https://x/a.exe");

  // The entry for this platform wins over the top-level fields.
  r = read(R"({"version":"0.3.0","url":"https://top","signature":"t",
    "platforms":{"darwin-aarch64":{"url":"https://mac","signature":"m"},"windows-x86_64":{"url":"https://win","signature":"w"}}})");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->url, "https://win");
  EXPECT_EQ((*r)->signature, "w");

  // The two dates fail differently: "yesterday" cannot be read as a date at all, while 30 February
  // has the right form but names no real day.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"version":"0.3.0","signature":"s"})", "the `url` field was not set on the updater response"},
      {R"({"version":"0.3.0","url":"https://x"})", "the `signature` field was not set on the updater response"},
      {R"({"version":"0.3.0","pub_date":"yesterday","url":"u","signature":"s"})",
       "invalid value for `pub_date`: input contains invalid characters"},
      {R"({"version":"0.3.0","pub_date":"2026-02-30T10:00:00Z","url":"u","signature":"s"})",
       "invalid value for `pub_date`: input is out of range"},
      {R"({"version":"0.3.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
       "the platform `windows-x86_64` was not found in the response `platforms` object"},
      {R"({"version":"0.3","url":"u","signature":"s"})",
       "invalid value for `version`: expected major.minor.patch version numbers"},
  };
  for (auto& c : cases) {
    auto e = read(c.body);
    ASSERT_FALSE(e) << c.body;
    EXPECT_EQ(e.error(), c.error);
  }
  auto missing = read(R"({"url":"u","signature":"s"})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("missing field `version`")) << missing.error();
}

TEST_F(UpdaterTest, OffersOnlyAGreaterVersion) {
  // The running version is 0.2.3, so 0.2.4-beta.1 is offered although it is a pre-release, and
  // 0.2.3-rc.1 is not. The order of the cases matters: 0.2.3 follows a case that filled the slot,
  // so finding the slot empty proves that the check cleared it.
  struct Case {
    const char* version;
    bool offered;
  } cases[] = {{"0.3.0", true}, {"0.2.4-beta.1", true}, {"0.2.3", false}, {"0.2.3-rc.1", false}, {"0.2.2", false},
               {"0.10.0", true}};
  for (auto& c : cases) {
    publish(manifest(c.version, kPackageUrl, "sig", "\n  Fixes.\n"));
    auto v = h->ok("check_app_update");
    if (c.offered) {
      // The notes come back with their line breaks and spaces untouched. The signature "sig" is no
      // valid one, yet the check passes: signatures are examined only at install time.
      EXPECT_EQ(json::compact(v),
                std::string(R"({"version":")") + c.version + R"(","current":"0.2.3","notes":"\n  Fixes.\n"})");
      // The slot is shared with the command, so its mutex is taken only after h->ok has returned
      // and is let go before the next round checks again.
      std::lock_guard lk(h->pending.mutex);
      ASSERT_TRUE(h->pending.release) << c.version;
      EXPECT_EQ(h->pending.release->version, c.version);
    } else {
      EXPECT_TRUE(v.is_null()) << c.version;
      std::lock_guard lk(h->pending.mutex);
      EXPECT_FALSE(h->pending.release) << "a check that finds nothing empties the slot: " << c.version;
    }
  }
}

TEST_F(UpdaterTest, BlankNotesAreNullAnd204IsNoUpdate) {
  for (const char* notes : {"", " \n\t "}) {
    publish(manifest("0.3.0", kPackageUrl, "sig", std::string(notes)));
    EXPECT_TRUE(h->ok("check_app_update")["notes"].is_null());
  }
  publish(manifest("0.3.0", kPackageUrl, "sig"));
  EXPECT_TRUE(h->ok("check_app_update")["notes"].is_null());

  // A 204 is a successful answer that means no update, so it also empties the slot that the check
  // just before had filled.
  publish("", 204);
  EXPECT_TRUE(h->ok("check_app_update").is_null());
  std::lock_guard lk(h->pending.mutex);
  EXPECT_FALSE(h->pending.release);
}

TEST_F(UpdaterTest, AddressRulesAndFailedChecksLeaveTheSlot) {
  offer("0.3.0", kPackageUrl, "sig");
  // Copies the version out under the lock, so the comparisons below run without holding it.
  auto pending = [&] {
    std::lock_guard lk(h->pending.mutex);
    return h->pending.release ? h->pending.release->version : std::string("none");
  };

  // Trailing slashes give exactly one "/" before the manifest's path.
  use_sync_server("https://updates.tovik.test///");
  publish(manifest("0.4.0", kPackageUrl, "sig"));
  // Getting 0.4.0 proves that the request hit the one registered manifest path, as the slot held
  // 0.3.0 until then. This is also the value that the failures below must leave in place.
  EXPECT_EQ(h->ok("check_app_update")["version"], "0.4.0");

  use_sync_server("http://updates.tovik.test");
  EXPECT_EQ(h->error("check_app_update"),
            "Tovik update: The configured updater endpoint must use a secure protocol like `https`.");
  EXPECT_EQ(pending(), "0.4.0");
  {
    // Only the prefix is translated; the updater's own message stays in English.
    test::LanguageScope pl(false);
    EXPECT_EQ(h->error("check_app_update"),
              "Aktualizacja Tovika: The configured updater endpoint must use a secure protocol like `https`.");
  }
  use_sync_server("not a url");
  EXPECT_EQ(h->error("check_app_update"), "Tovik update: Bad scheme") << "the URL parser's message";

  use_sync_server("https://updates.tovik.test");
  // The body "{}" would be an unusable manifest too, but the error names the status, so the status
  // is judged before the body.
  publish("{}", 500);
  EXPECT_EQ(h->error("check_app_update"),
            "Tovik update: Update endpoint did not respond with a successful status code: 500 Internal Server Error");
  publish(manifest("0.5.0", kPackageUrl, "sig"), 302);
  EXPECT_NE(h->error("check_app_update").find("Protocol \"http\" not supported"), std::string::npos)
      << "a redirect to http is not followed";
  publish("{\"version\":\"0.5.0\"");
  EXPECT_TRUE(h->error("check_app_update").starts_with("Tovik update: ")) << "an unreadable manifest";
  // No connection: an unknown host that nothing answers for.
  use_sync_server("https://nowhere.invalid");
  EXPECT_TRUE(h->error("check_app_update").starts_with("Tovik update: error sending request"));
  // A failed check differs from one that finds nothing: the former keeps the slot, the latter
  // empties it.
  EXPECT_EQ(pending(), "0.4.0") << "failed checks keep the update found before";
}

TEST_F(UpdaterTest, GoodSignaturesReachTheInstallerWithTheVerifiedBytes) {
  // Minisign signs either a hash of the file or, in the legacy form, the file itself. Both forms
  // must be accepted.
  for (bool legacy : {false, true}) {
    // Both rounds share one fixture, so the records of the first would otherwise be counted in the
    // second.
    started.clear();
    h->sink->clear();
    offer("0.3.0", kPackageUrl, release_key().sign(package, "timestamp:1\tfile:setup.exe\tversion:0.3.0", legacy));
    EXPECT_TRUE(h->ok("install_app_update").is_null());
    // Stops here on a wrong count, because started[0] is read next.
    ASSERT_EQ(started_count(), 1u) << "legacy " << legacy;
    EXPECT_EQ(started[0], package);
    EXPECT_EQ(started_version, "0.3.0");
    EXPECT_EQ(accept, "application/octet-stream");

    // Progress after every piece, with the announced length; never "progress-done".
    auto events = h->sink->events();
    ASSERT_GE(events.size(), 2u);
    uint64_t last = 0;
    for (auto& e : events) {
      ASSERT_EQ(e.name, "progress");
      auto p = json::parse(e.payload).value();
      EXPECT_EQ(p["label"], "Downloading the new Tovik version…");
      EXPECT_EQ(p["total"], package.size());
      // Strictly increasing from zero: no event may repeat a value or report an empty piece.
      EXPECT_GT(p["done"].get<uint64_t>(), last);
      last = p["done"].get<uint64_t>();
    }
    EXPECT_EQ(last, package.size());
    std::lock_guard lk(h->pending.mutex);
    EXPECT_FALSE(h->pending.release);
  }
  // The successful install has taken the release out of the slot, so a second call has nothing to
  // work on. This message carries no "Tovik update: " prefix.
  EXPECT_EQ(h->error("install_app_update"), "There is no update to install");
  test::LanguageScope pl(false);
  EXPECT_EQ(h->error("install_app_update"), "Nie ma aktualizacji do zainstalowania");
}

TEST_F(UpdaterTest, ProgressWithoutALengthHasTotalZero) {
  test::LanguageScope pl(false);
  std::string url = "https://updates.tovik.test/chunked/Tovik_0.3.0_x64-setup.exe";
  // The trusted comment names no version here, and the install still succeeds: the version is
  // compared only when the signer stated one.
  offer("0.3.0", url, release_key().sign(package, "timestamp:1"));
  EXPECT_TRUE(h->ok("install_app_update").is_null());
  auto events = h->sink->events();
  ASSERT_GE(events.size(), 2u);
  for (auto& e : events) {
    auto p = json::parse(e.payload).value();
    EXPECT_EQ(p["label"], "Pobieram nową wersję Tovika…");
    EXPECT_EQ(p["total"], 0u);
  }
  EXPECT_EQ(json::parse(events.back().payload).value()["done"], package.size());
  EXPECT_EQ(started_count(), 1u);
}

TEST_F(UpdaterTest, RefusedSignaturesNeverStartAnything) {
  std::string good = release_key().sign(package, "timestamp:1\tfile:setup.exe");
  std::string file = base64_decode(good).value();
  // Splits a genuine signature file so that single lines can be altered while the others stay as
  // signed.
  auto lines = [&] {
    std::vector<std::string> out;
    size_t s = 0;
    while (s < file.size()) {
      size_t nl = file.find('\n', s);
      out.push_back(file.substr(s, nl - s));
      s = nl + 1;
    }
    return out;
  }();
  ASSERT_EQ(lines.size(), 4u);
  auto rebuild = [&](std::vector<std::string> l) {
    std::string f;
    for (auto& x : l) f += x + "\n";
    return base64_encode(f);
  };
  auto tampered_comment = lines;
  // The comment changes but its signature does not. As the signature over the package still
  // matches, only the check of the trusted comment can catch this.
  tampered_comment[2] = "trusted comment: timestamp:1\tfile:other.exe";
  auto wrong_alg = lines;
  std::string raw = base64_decode(lines[1]).value();
  // The decoded line begins with a two-byte algorithm mark; changing its second byte gives one
  // that is neither of the two known forms.
  raw[1] = 'x';
  wrong_alg[1] = base64_encode(raw);
  // The server keeps sending the original package; it is the signature that is made over the
  // altered copy. The effect is the same as one bit changed in the download.
  std::string flipped_package = package;
  flipped_package[1000] ^= 0x01;

  // Two expected texts follow from counting. In "this is *not* base64" the first bad symbol is the
  // space at offset 4, after the four letters of "this". The long version is cut to 200 characters
  // before the "…": the 6 of "0.2.9-" and 194 of the 900 x's.
  struct Case {
    const char* name;
    std::string signature;
    std::string error;
  } cases[] = {
      {"another key", other_key().sign(package, "timestamp:1"),
       "The signature was created with a different key than the one provided"},
      {"one flipped byte", release_key().sign(flipped_package, "timestamp:1"), "The signature verification failed"},
      {"one flipped legacy byte", release_key().sign(flipped_package, "timestamp:1", true),
       "The signature verification failed"},
      {"tampered trusted comment", rebuild(tampered_comment), "The signature verification failed"},
      {"wrong algorithm", rebuild(wrong_alg), "Unexpected signature algorithm"},
      {"not base64", "this is *not* base64", "failed to decode base64 signature: Invalid base64 symbol at offset 4"},
      {"not a signature file", base64_encode("hello"), "Invalid encoding in minisign data"},
      {"signed for another version", release_key().sign(package, "timestamp:1\tversion:0.2.9"),
       "The update was signed for version 0.2.9 but the update endpoint announced version 0.3.0. The endpoint "
       "response may have been tampered with to force installing a different release."},
      {"signed for a version of 900 characters",
       release_key().sign(package, "timestamp:1\tversion:0.2.9-" + std::string(900, 'x')),
       "The update was signed for version 0.2.9-" + std::string(194, 'x') +
           "… but the update endpoint announced version 0.3.0. The endpoint response may have been tampered with to "
           "force installing a different release."},
  };
  for (auto& c : cases) {
    // A refused install empties the slot as well, so each case has to offer the release again. The
    // sink is cleared afterwards to leave only the install's events.
    offer("0.3.0", kPackageUrl, c.signature);
    h->sink->clear();
    EXPECT_EQ(h->error("install_app_update"), "Tovik update: " + c.error) << c.name;
    EXPECT_EQ(started_count(), 0u) << c.name;
    // The download reported its progress; the refusal takes the bar down.
    EXPECT_EQ(h->sink->names().front(), "progress") << c.name;
    EXPECT_EQ(h->sink->names().back(), "progress-done") << c.name;
    std::lock_guard lk(h->pending.mutex);
    EXPECT_FALSE(h->pending.release) << c.name;
  }
}

TEST_F(UpdaterTest, PackageAddressesAndStatuses) {
  std::string sig = release_key().sign(package, "timestamp:1");
  offer("0.3.0", "https://updates.tovik.test/missing.exe", sig);
  EXPECT_EQ(h->error("install_app_update"), "Tovik update: Download request failed with status: 404 Not Found");
  offer("0.3.0", "https://updates.tovik.test/withheld.exe", sig);
  EXPECT_EQ(h->error("install_app_update"),
            "Tovik update: Download request failed with status: 451 Unavailable For Legal Reasons");

  // Plain http is refused both when the manifest names it and when an https address redirects to
  // it. offer() succeeds in both cases, so the refusal comes from the install, not from the check.
  for (const char* url : {"http://updates.tovik.test/pkg/Tovik_0.3.0_x64-setup.exe", "https://updates.tovik.test/to-http"}) {
    offer("0.3.0", url, sig);
    auto e = h->error("install_app_update");
    EXPECT_TRUE(e.starts_with("Tovik update: ")) << e;
    EXPECT_EQ(started_count(), 0u) << url;
  }
  std::lock_guard lk(h->pending.mutex);
  EXPECT_FALSE(h->pending.release);
  // The sink is never cleared in this test, so this covers all four installs above.
  EXPECT_TRUE(h->sink->events().empty()) << "nothing downloaded, so no bar to start or end";
}

TEST_F(UpdaterTest, ManifestAndPackageAreCappedAndStallsAreGivenUp) {
  // A manifest above 1 MiB is refused, even a valid one.
  std::string padded = manifest("0.3.0", kPackageUrl, "sig");
  // The spaces go right after the opening brace, where JSON allows them, so size is the only
  // reason left to refuse this manifest.
  padded.insert(1, updater::kMaxManifestBytes, ' ');
  publish(padded);
  EXPECT_EQ(h->error("check_app_update"), "Tovik update: The update manifest is larger than 1 MiB");
  publish(manifest("0.3.0", kPackageUrl, "sig"));
  EXPECT_EQ(h->ok("check_app_update")["version"], "0.3.0");

  // A package announced above 512 MiB is refused before its body is read.
  std::string sig = release_key().sign(package, "timestamp:1");
  offer("0.3.0", "https://updates.tovik.test/huge.exe", sig);
  EXPECT_EQ(h->error("install_app_update"), "Tovik update: The update package is larger than 512 MiB");
  EXPECT_TRUE(h->sink->events().empty());
  // One that comes without a length is cut off as soon as it passes the cap.
  auto client = HttpClient::create(server.client_options()).value();
  uint64_t received = 0;
  // Calls the download directly to pass a small cap, which saves sending 512 MiB. The error
  // therefore comes without the prefix that the command adds.
  auto capped = updater::download(
      *client, "https://updates.tovik.test/chunked/Tovik_0.3.0_x64-setup.exe",
      [&](uint64_t done, uint64_t) { received = done; }, 100'000);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(), "The update package is larger than 100000 bytes");
  // The callback must not have been told of any amount beyond the cap, even though the server
  // sends pieces of 65536 bytes and the second one crosses 100000.
  EXPECT_LE(received, 100'000u);

  // A download that stops sending is given up after the client's no-data time-out.
  HttpOptions impatient = server.client_options();
  impatient.stall_timeout = std::chrono::seconds(1);
  // Replaces the client that the commands use, so the stall is given up after one second.
  h->state.client = HttpClient::create(impatient).value();
  offer("0.3.0", "https://updates.tovik.test/stalled.exe", sig);
  auto e = h->error("install_app_update");
  // Only the end is compared, as other text comes before it.
  EXPECT_TRUE(e.ends_with("no data received for 1 seconds")) << e;
  EXPECT_EQ(started_count(), 0u);
}

TEST(UpdaterConfigTest, BuiltInKeyIsAMinisignPublicKeyFile) {
  EXPECT_EQ(updater::kPubkey.size(), 152u);
  auto file = base64_decode(updater::kPubkey).value();
  EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key ")) << file;
  // A package that no signature of the release key covers is refused with the built-in key.
  EXPECT_EQ(updater::verify_signature("x", release_key().sign("x", "t"), updater::kPubkey, "0.3.0").error(),
            "The signature was created with a different key than the one provided");
}

TEST(UpdaterInstallerTest, StartsThePackageAndEndsTheProgram) {
  // Forked, so the child writes into this test's own sandbox.
  GTEST_FLAG_SET(death_test_style, "fast");
  test::Sandbox box;
  fs::path marker = box / "ran";
  // The script writes down its own path and arguments, which is how the test learns where the
  // package was stored and how it was called.
  std::string script = "#!/bin/sh\necho \"$0 $*\" > '" + marker.string() + "'\n";
  updater::Release rel;
  rel.url = "https://updates.tovik.test/pkg/Tovik_0.3.0_x64-setup.exe";
  EXPECT_EXIT((void)updater::install_and_exit(rel, script), testing::ExitedWithCode(0), "");
  // The installer runs on its own after the child has exited, so the parent has to wait. The size
  // is checked too because the shell creates the file before echo writes to it.
  ASSERT_TRUE(test::wait_for([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }));
  std::string ran = box.read("ran");
  EXPECT_NE(ran.find("/Tovik_0.3.0_x64-setup.exe /P"), std::string::npos) << ran;
  // Takes the text up to the first space as the script's path, so the temporary folder's path must
  // not contain a space.
  fs::path dir = fs::path(ran.substr(0, ran.find(' '))).parent_path();
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << "a private folder";
  // The successful run leaves its folder in place for the installer, so the test removes it.
  fs::remove_all(dir);

  // Bytes that cannot start are an error, and the program goes on.
  auto r = updater::install_and_exit(rel, "MZ not a program here");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to start the installer: Exec format error");
}

// A write that fails halfway leaves neither the private folder nor an open descriptor behind.
TEST(UpdaterInstallerTest, AFailedWriteLeavesNothingBehind) {
  test::Sandbox box;
  // An empty temporary folder of its own, so that anything found there afterwards was left by the
  // installer step.
  fs::create_directories(box / "tmp");
  const char* old_tmpdir = std::getenv("TMPDIR");
  // Copied because the setenv below may invalidate the pointer from getenv. Later the pointer is
  // used only to tell whether the variable was set.
  const std::string kept_tmpdir = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", (box / "tmp").c_str(), 1);
  // Files may grow to 4 KiB only: the write past it fails with EFBIG instead of a signal.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit is lowered; with the hard limit untouched, the process may raise it again
  // afterwards.
  small.rlim_cur = 4096;
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The count includes the descriptor that the directory iterator itself opens. That adds the same
  // to both counts and drops out of the comparison.
  auto open_fds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()); };

  const auto before = open_fds();
  updater::Release rel;
  rel.url = "https://updates.tovik.test/pkg/Tovik_0.3.0_x64-setup.exe";
  // 64 KiB against a limit of 4 KiB: the file is created and partly written before the failure,
  // which is the state that needs cleaning up.
  auto r = updater::install_and_exit(rel, std::string(64 * 1024, 'x'));
  const auto after = open_fds();

  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  // Limit, handler and TMPDIR are restored before the first assertion on the result, because a
  // failed ASSERT leaves the test at once and the changes would reach later tests.
  std::signal(SIGXFSZ, old_handler);
  if (old_tmpdir)
    ::setenv("TMPDIR", kept_tmpdir.c_str(), 1);
  else
    ::unsetenv("TMPDIR");

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to write the installer: File too large");
  EXPECT_TRUE(fs::is_empty(box / "tmp")) << "the folder with the partly written installer is removed";
  EXPECT_EQ(after, before);
}
