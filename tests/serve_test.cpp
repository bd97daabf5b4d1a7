// Browser mode: the real loopback server with the real dispatcher behind it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/text.hpp"
#include "core/util.hpp"
#include "shell/serve_http.hpp"
#include "support/sandbox.hpp"
#include "support/test_page.hpp"

namespace tovik {
namespace {

using test::Sandbox;

struct Serve : ::testing::Test {
  Sandbox box;
  App app;
  std::unique_ptr<BrowserServer> server;
  int port = 0;
  test::LanguageScope polish{false};

  void SetUp() override {
    app.context = build_app_context(tovik_test_page_assets());
    app.key = make_run_key().value();
    server = std::make_unique<BrowserServer>(app);
    app.events = server->events();
    port = server->bind(0).value();
    SetupOptions setup;
    setup.folders = {box / "share/Tovik", box / "share/old"};
    ASSERT_TRUE(setup_app(app, setup));
    server->start();
  }
  void TearDown() override { server.reset(); }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    return c;
  }
  httplib::Result invoke(const std::string& name, const std::string& body, httplib::Headers headers = {}) {
    if (!headers.count("X-Tovik-Key")) headers.emplace("X-Tovik-Key", percent_encode(app.key));
    return client().Post(("/api/invoke/" + name).c_str(), headers, body, "application/json");
  }
};

TEST_F(Serve, EntryPageCarriesThePolicyWithTheScriptHashes) {
  auto page = client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<script type=\"module\" src=\"/assets/test-page.js\">"), std::string::npos);

  auto script = client().Get("/assets/test-page.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  std::string digest;
  for (size_t i = 0; i < 64; i += 2) digest += static_cast<char>(std::stoi(sha256_hex(script->body).substr(i, 2), nullptr, 16));
  std::string hash = "'sha256-" + base64_encode(digest) + "'";
  ASSERT_EQ(hash.size(), 53u);
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' https: data:; style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data:; connect-src 'self'; script-src 'self' " + hash);
  EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");

  auto css = client().Get("/assets/test-page.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->get_header_value("Content-Type"), "text/css; charset=utf-8");
  auto missing = client().Get("/assets/none.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(Serve, RefusesForeignOrUnkeyedRequests) {
  struct Case {
    const char* what;
    httplib::Headers headers;
  };
  const std::string origin_ok = "http://" + host();
  const Case cases[] = {
      {"no key", {{"X-Tovik-Key", ""}}},
      {"wrong key", {{"X-Tovik-Key", "0123456789abcdefghij"}}},
      {"key with a suffix", {{"X-Tovik-Key", app.key + "x"}}},
      {"foreign Host", {{"Host", "evil.example:" + std::to_string(port)}}},
      {"Host on another port", {{"Host", "127.0.0.1:1"}}},
      {"foreign Origin", {{"Origin", "http://evil.example"}}},
      {"Origin of another port", {{"Origin", "http://127.0.0.1:1"}}},
      {"null Origin", {{"Origin", "null"}}},
  };
  for (const auto& c : cases) {
    auto r = invoke("set_language", R"({"lang":"en"})", c.headers);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 403) << c.what;
  }
  EXPECT_FALSE(english());

  auto page = client().Get("/", {{"Host", "evil.example"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);
  auto events = client().Get("/api/events?key=wrong");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 403);
  auto no_key = client().Get("/api/events");
  ASSERT_TRUE(no_key);
  EXPECT_EQ(no_key->status, 403);
}

TEST_F(Serve, CommandsRoundTripWithTheirErrors) {
  auto ok = invoke("set_language", R"({"lang":"en"})", {{"Origin", "http://" + host()}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "null");
  EXPECT_TRUE(english());
  // Answers go out as they are, even to a browser that takes gzip: loopback needs no compression.
  auto plain = invoke("list_profiles", "{}", {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(plain->has_header("Content-Encoding"));

  struct Case {
    std::string name, body, answer;
  };
  const Case cases[] = {
      {"no_such_command", "{}", R"("Command no_such_command not found")"},
      {"set_language", "{}", R"("invalid args `lang` for command `set_language`: command set_language missing required key lang")"},
      {"set_language", R"({"lang":1})", ""},
      {"set_language", "{\"lang\":", ""},
      {"set_language", "[\"en\"]", ""},
      {"shell_open_dialog", R"({"kind":"file","title":"x"})", R"("Not available in browser mode")"},
      {"shell_open_dialog", R"({"kind":"disk","title":"x"})", ""},
      {"shell_open_url", R"({"url":"file:///etc/passwd"})", ""},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.name, c.body);
    ASSERT_TRUE(r) << c.name << " " << c.body;
    EXPECT_EQ(r->status, 400) << c.name << " " << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r->body, c.answer);
    }
    EXPECT_TRUE(r->body.starts_with('"')) << r->body;
  }
  EXPECT_TRUE(english());
  EXPECT_TRUE(std::filesystem::is_empty(box / "share/Tovik/cache"));
}

TEST_F(Serve, EventsReachAStreamInOrder) {
  std::mutex m;
  std::string received;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    auto c = client();
    c.Get(("/api/events?key=" + percent_encode(app.key)).c_str(), [&](const char* data, size_t n) {
      std::lock_guard lk(m);
      received.append(data, n);
      return !done.load();
    });
  });
  auto text = [&] {
    std::lock_guard lk(m);
    return received;
  };
  ASSERT_TRUE(test::wait_for([&] { return text().find(": open") != std::string::npos; }));
  emit_progress(*app.state, "Pobieram", 1, 2);
  emit_progress_done(*app.state);
  const std::string expected =
      "event: progress\ndata: {\"label\":\"Pobieram\",\"done\":1,\"total\":2}\n\n"
      "event: progress-done\ndata: null\n\n";
  EXPECT_TRUE(test::wait_for([&] { return text().find(expected) != std::string::npos; })) << text();
  done = true;
  emit_toast(*app.state, "bye");  // wakes the stream so the reader sees it is done
  server.reset();
  reader.join();
}

// This process's end of every connection accepted on `port`: the server's sockets.
std::vector<int> accepted_sockets(int port) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{}, peer{};
    socklen_t n = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) != port) continue;
    n = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) == 0) out.push_back(fd);
  }
  return out;
}

// Browsers keep connections alive: an answer written in two parts must not wait for the
// delayed acknowledgement of the first.
TEST_F(Serve, KeptAliveConnectionsSendWithoutNagle) {
  auto c = client();
  c.set_keep_alive(true);
  for (int i = 0; i < 2; ++i) {
    auto r = c.Post("/api/invoke/set_language", {{"X-Tovik-Key", percent_encode(app.key)}}, R"({"lang":"pl"})",
                    "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  }
  auto sockets = accepted_sockets(port);
  ASSERT_FALSE(sockets.empty());
  for (int fd : sockets) {
    int on = 0;
    socklen_t n = sizeof on;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &n), 0);
    EXPECT_NE(on, 0) << "socket " << fd;
  }
}

// The program itself: `tovik --serve` makes its data folder, prints the address with the key
// and answers the page there.
TEST(Program, ServeModePrintsAnAddressThatWorks) {
  Sandbox box;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::setenv("XDG_DATA_HOME", (box / "share").c_str(), 1);
    std::string exe = std::string(TOVIK_BINARY_DIR) + "/tovik";
    ::execl(exe.c_str(), exe.c_str(), "--serve", "--port", "0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  while (text.find("#key=") == std::string::npos || text.back() != '\n') {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  ::close(out[0]);
  auto at = text.find("http://127.0.0.1:");
  auto key_at = text.find("/#key=");
  ASSERT_NE(at, std::string::npos) << text;
  ASSERT_NE(key_at, std::string::npos) << text;
  int port = std::stoi(text.substr(at + 17, key_at - at - 17));
  std::string key = text.substr(key_at + 6, text.find('\n', key_at) - key_at - 6);
  EXPECT_TRUE(std::filesystem::is_directory(box / "share/Tovik/cache"));

  httplib::Client c("127.0.0.1", port);
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The key goes back as the address gives it, percent-encoded.
  auto ok = c.Post("/api/invoke/set_language", {{"X-Tovik-Key", key}}, R"({"lang":"en"})", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << key;
  EXPECT_EQ(ok->body, "null");
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST_F(Serve, KeysHoldingPercentSignsPassEncoded) {
  app.key = "%41%zz0123456789abcde";  // Z85 may hold '%' followed by hex digits
  auto r = invoke("set_language", R"({"lang":"pl"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto wrong = invoke("set_language", R"({"lang":"pl"})", {{"X-Tovik-Key", "A%zz0123456789abcde"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
}

TEST_F(Serve, APortIsOneServersAlone) {
  auto first = client().Get("/");  // the first server is listening
  ASSERT_TRUE(first);
  App other;
  other.context = build_app_context(embedded_assets());
  BrowserServer second(other);
  auto r = second.bind(port);
  ASSERT_FALSE(r) << "two servers listen on one port and split its requests";
  EXPECT_EQ(r.error().detail(), "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::string(kPortInUse));
}

TEST_F(Serve, TheEntryPageTellsThatTheProgramServesIt) {
  auto page = client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find(std::string("<head>") + std::string(kServedMarker)), std::string::npos);
  auto same = client().Get("/index.html");
  ASSERT_TRUE(same);
  EXPECT_EQ(page->body, same->body);
}

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(percent_encode("aZ9-_.~"), "aZ9-_.~");
  EXPECT_EQ(percent_encode("a#b%c&d/e?f+"), "a%23b%25c%26d%2Fe%3Ff%2B");
}

}  // namespace
}  // namespace tovik
