// Browser mode: the real loopback server with the real dispatcher behind it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "core/confined.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "profile/profile.hpp"
#include "shell/serve_http.hpp"
#include "support/sandbox.hpp"
#include "support/sync_fixture.hpp"
#include "support/test_page.hpp"
#include "support/thunderstore_fixture.hpp"
#include "support/zip_writer.hpp"
#include "sync/r2_yaml.hpp"

namespace tovik {
namespace {

using test::Sandbox;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A bare connection, for what no browser sends.
class Raw {
 public:
  explicit Raw(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Raw() { ::close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // What the server sends within `limit`: until `until` has come, or it closes (`closed`).
  // What has already come is read even when the limit is up.
  std::string receive(std::chrono::milliseconds limit, std::string_view until = {}) {
    auto end = Clock::now() + limit;
    while (!closed_ && (until.empty() || received_.find(until) == std::string::npos)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left, 0))) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
      } else {
        received_.append(buf, static_cast<size_t>(n));
      }
    }
    return received_;
  }
  [[nodiscard]] bool closed() const { return closed_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

// Connections that send `prefix` at once, then `rest` one byte at a time: slower than any
// page, yet each byte well within a time-out per read. They stop after `lasting`.
class Trickles {
 public:
  Trickles(int port, int count, std::string prefix, std::string rest, std::chrono::milliseconds every,
           std::chrono::milliseconds lasting)
      : rest_(std::move(rest)) {
    for (int i = 0; i < count; ++i) {
      auto& raw = raws_.emplace_back(std::make_unique<Raw>(port));
      EXPECT_TRUE(raw->connected() && raw->send(prefix + rest_.substr(0, 1)));
    }
    thread_ = std::thread([this, every, end = Clock::now() + lasting] {
      auto next = Clock::now();
      for (size_t at = 1; at < rest_.size() && !done_ && Clock::now() < end; ++at) {
        for (next += every; !done_ && Clock::now() < next;) std::this_thread::sleep_for(5ms);
        for (auto& raw : raws_) raw->send(rest_.substr(at, 1));
        ++sent_;
      }
    });
  }
  ~Trickles() { finish(); }
  void finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Raw& operator[](size_t i) { return *raws_[i]; }
  // Bytes of `rest` sent after the first.
  [[nodiscard]] size_t sent() const { return sent_; }

 private:
  std::string rest_;
  std::atomic<size_t> sent_{0};
  std::vector<std::unique_ptr<Raw>> raws_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::string gzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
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

// How many answers the server sent in `received`.
size_t answers(std::string_view received) {
  size_t count = 0;
  for (size_t at = received.find("HTTP/1.1 "); at != std::string_view::npos; at = received.find("HTTP/1.1 ", at + 1)) {
    ++count;
  }
  return count;
}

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
  // A call of the page, given up long before a thread that something holds would let go (5 s).
  httplib::Result prompt_call() const {
    auto c = client();
    c.set_read_timeout(3, 0);
    return c.Post("/api/invoke/list_profiles", {{"X-Tovik-Key", percent_encode(app.key)}}, "{}", "application/json");
  }
  std::string events_request() const {
    return "GET /api/events?key=" + percent_encode(app.key) + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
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
  for (size_t i = 0; i < 64; i += 2)
    digest += static_cast<char>(std::stoi(sha256_hex(script->body).substr(i, 2), nullptr, 16));
  std::string hash = "'sha256-" + base64_encode(digest) + "'";
  ASSERT_EQ(hash.size(), 53u);
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' https: data:; style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data:; connect-src 'self'; script-src 'self' " +
                hash);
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
      {"set_language", "{}",
       R"("invalid args `lang` for command `set_language`: command set_language missing required key lang")"},
      {"set_language", R"({"lang":1})", ""},
      {"set_language", "{\"lang\":", ""},
      {"set_language", "[\"en\"]", ""},
      {"shell_open_dialog", R"({"kind":"file","title":"x"})", R"("Not available in browser mode")"},
      {"shell_open_dialog", R"({"kind":"disk","title":"x"})", ""},
      {"shell_open_url", R"({"url":"file:///etc/passwd"})", ""},
      // Values from outside are quoted up to 200 characters.
      {"no_such_" + std::string(5'000, 'x'), "{}", R"("Command no_such_)" + std::string(192, 'x') + R"(… not found")"},
      {"shell_" + std::string(5'000, 'x'), "{",
       R"("invalid args for command `shell_)" + std::string(194, 'x') + R"(…`: EOF while parsing an object at line 1 column 1")"},
      {"shell_open_url", R"({"url":"javascript:)" + std::string(5'000, 'x') + R"("})",
       R"("Not allowed to open javascript:)" + std::string(189, 'x') +
           R"(…: only mailto:, tel:, http:// and https:// addresses")"},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.name, c.body);
    ASSERT_TRUE(r) << c.name << " " << c.body;
    EXPECT_EQ(r->status, 400) << c.name << " " << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r->body, c.answer) << c.name.substr(0, 40);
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

// A local program without the key must not make the server read, or hold, any body: the
// answer comes from the head while the announced body is still unsent, and the connection
// then closes, so nothing of a body is taken for a request of its own.
TEST_F(Serve, RefusesFromTheHeadBeforeAnyBodyIsRead) {
  const std::string host_line = "Host: " + host() + "\r\n";
  const std::string command = "POST /api/invoke/list_profiles HTTP/1.1\r\n" + host_line;
  const std::string keyed = command + "X-Tovik-Key: " + percent_encode(app.key) + "\r\n";
  const std::string huge = "Content-Length: 2000000000\r\n\r\n";
  // Blanks are valid JSON around nothing: read whole, such a body would be a 400.
  const std::string over_cap(16 * 1024 * 1024 + 1, ' ');
  const std::string bomb = gzip(over_cap);
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"no key, 2 GB announced", command + huge, 403},
      {"no key, asking whether to send the body", command + "Expect: 100-continue\r\n" + huge, 403},
      {"the key from a foreign page", keyed + "Origin: http://evil.example\r\n" + huge, 403},
      {"two Host headers", "GET / HTTP/1.1\r\n" + host_line + "Host: evil.example\r\n\r\n", 403},
      {"the right Host twice", "GET / HTTP/1.1\r\n" + host_line + host_line + "\r\n", 403},
      {"a body where no route takes one", "POST / HTTP/1.1\r\n" + host_line + huge, 413},
      // Read until the client closed, such a body would have no end and no cap.
      {"a body of no length", "POST / HTTP/1.1\r\n" + host_line + "\r\n", 411},
      {"a body of no length, asking whether to send it",
       "POST /x HTTP/1.1\r\n" + host_line + "Expect: 100-continue\r\n\r\n", 411},
      {"a compressed body of no length", "POST / HTTP/1.1\r\n" + host_line + "Content-Encoding: gzip\r\n\r\n", 411},
      {"the key and a command of no length", keyed + "\r\n", 411},
      {"the key and a body over 16 MiB", keyed + "Content-Length: 16777217\r\n\r\n", 413},
      {"the key and a chunked body over 16 MiB",
       keyed + "Transfer-Encoding: chunked\r\n\r\n1000000\r\n" + over_cap.substr(1) + "\r\n1\r\n \r\n0\r\n\r\n", 413},
      {"the key and a body that inflates past 16 MiB",
       keyed + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n" + bomb, 413},
  };
  for (const auto& c : cases) {
    Raw raw(port);
    ASSERT_TRUE(raw.connected());
    raw.send(c.request);
    std::string answer = raw.receive(5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.what << ": " << answer;
    EXPECT_TRUE(raw.closed()) << c.what;
  }
  EXPECT_EQ(invoke("list_profiles", "{}")->status, 200);
}

// Local programs that send requests a byte at a time hold none of the threads that answer
// the page, which meanwhile gets its answers and its event stream at once.
TEST_F(Serve, TricklingConnectionsLeaveThePageItsAnswers) {
  Trickles trickles(port, 80, "",
                    "GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Pad: " + std::string(200, 'a') + "\r\n\r\n", 250ms,
                    60s);
  ASSERT_TRUE(test::wait_for([&] { return trickles.sent() >= 2; }));  // the server has them all by now
  auto c = client();
  c.set_read_timeout(5, 0);  // the trickles would hold it for minutes
  c.set_keep_alive(true);
  for (int i = 0; i < 2; ++i) {
    auto r = c.Post("/api/invoke/list_profiles", {{"X-Tovik-Key", percent_encode(app.key)}}, "{}", "application/json");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
  }
  Raw events(port);
  events.send("GET /api/events?key=" + percent_encode(app.key) + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  EXPECT_NE(events.receive(5s, ": open").find(": open"), std::string::npos);
}

// Local programs without the key, however many sockets they hold, never keep the page's
// calls waiting.
TEST_F(Serve, UnkeyedSocketsNeverHoldThePagesCalls) {
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 60; ++i) {
    held.push_back(std::make_unique<Raw>(port));
    held.back()->send("PUT / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  }
  std::this_thread::sleep_for(500ms);  // the server has taken them up
  auto r = prompt_call();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
}

// Connections that have not shown the key are held up to 64, however they came (idle, or
// halfway through a head); past it the oldest goes.
TEST_F(Serve, UnkeyedConnectionsAreCountedTheOldestDroppedFirst) {
  const size_t cap = 64, extra = 8;
  for (const std::string sent : {"", "GET / HTTP/1.1\r\nHost"}) {
    ASSERT_TRUE(test::wait_for([&] { return accepted_sockets(port).empty(); }));
    std::vector<std::unique_ptr<Raw>> raws;
    for (size_t i = 0; i < cap + extra; ++i) {
      raws.push_back(std::make_unique<Raw>(port));
      ASSERT_TRUE(raws.back()->connected() && raws.back()->send(sent));
    }
    for (size_t i = 0; i < extra; ++i) {
      raws[i]->receive(2s);  // well before the 5 s a connection may stay idle
      EXPECT_TRUE(raws[i]->closed()) << "'" << sent << "' " << i;
    }
    for (size_t i = extra; i < raws.size(); ++i) {
      raws[i]->receive(1ms);
      EXPECT_FALSE(raws[i]->closed()) << "'" << sent << "' " << i;
    }
    EXPECT_LE(accepted_sockets(port).size(), cap);
    auto r = invoke("list_profiles", "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// Past the cap, connections that have sent nothing go first, the longest-waiting first;
// one partway through its head goes only when none of those is left.
TEST_F(Serve, TheCapClosesSilentConnectionsFirst) {
  const size_t cap = 64, extra = 8;
  std::vector<std::unique_ptr<Raw>> partial, silent;
  auto open = [&](std::vector<std::unique_ptr<Raw>>& into, size_t count, std::string_view sent) {
    for (size_t i = 0; i < count; ++i) {
      into.push_back(std::make_unique<Raw>(port));
      ASSERT_TRUE(into.back()->connected() && into.back()->send(sent));
    }
  };
  open(partial, extra, "GET / HTTP/1.1\r\nHost");
  open(silent, cap - extra, "");
  ASSERT_TRUE(test::wait_for([&] { return accepted_sockets(port).size() == cap; }));
  open(silent, extra, "");
  for (size_t i = 0; i < extra; ++i) {
    silent[i]->receive(2s);  // well before the 5 s a connection may stay idle
    EXPECT_TRUE(silent[i]->closed()) << "silent " << i;
  }
  // Each went as one more came: had any other gone, it would have by now.
  for (size_t i = extra; i < cap; ++i) {
    silent[i]->receive(0ms);
    EXPECT_FALSE(silent[i]->closed()) << "silent " << i;
  }
  for (size_t i = 0; i < extra; ++i) {
    partial[i]->receive(0ms);
    EXPECT_FALSE(partial[i]->closed()) << "partial " << i;
  }
}

// Local programs that flood the server with connections that never send a head close none
// of the page's: a head that has come is judged before the cap counts its connection.
TEST_F(Serve, AFloodOfSilentConnectionsClosesNoneOfThePages) {
  std::atomic<bool> done{false};
  std::vector<std::thread> flood;
  for (int t = 0; t < 3; ++t) {
    flood.emplace_back([&] {
      std::deque<std::unique_ptr<Raw>> open;
      for (int i = 0; i < 4'000 && !done; ++i) {
        open.push_back(std::make_unique<Raw>(port));
        if (open.size() > 100) open.pop_front();
      }
    });
  }
  int failed = 0;
  for (int i = 0; i < 40; ++i) {
    auto call = prompt_call();
    failed += !call || call->status != 200;
    auto page = client().Get("/");
    failed += !page || page->status != 200;
  }
  done = true;
  for (auto& t : flood) t.join();
  EXPECT_EQ(failed, 0);
}

// Event streams are served apart from the commands, and at most 16 at once: a new one
// closes the oldest.
TEST_F(Serve, EventStreamsLeaveTheCommandsTheirThreads) {
  const size_t count = 60, cap = 16;
  std::vector<std::unique_ptr<Raw>> streams;
  for (size_t i = 0; i < count; ++i) {
    streams.push_back(std::make_unique<Raw>(port));
    streams.back()->send(events_request());
    ASSERT_NE(streams.back()->receive(5s, ": open").find(": open"), std::string::npos) << i;
  }
  for (size_t i = 0; i < count - cap; ++i) {
    streams[i]->receive(2s);
    EXPECT_TRUE(streams[i]->closed()) << i;
  }
  emit_toast(*app.state, "hello");
  for (size_t i = count - cap; i < count; ++i) {
    EXPECT_NE(streams[i]->receive(5s, "hello").find("event: toast\ndata: \"hello\""), std::string::npos) << i;
  }
  auto r = prompt_call();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
}

// A page that closes its stream is let go at once, not at the next ping 15 s later.
TEST_F(Serve, AClosedEventStreamIsLetGoAtOnce) {
  {
    Raw stream(port);
    stream.send(events_request());
    ASSERT_NE(stream.receive(5s, ": open").find(": open"), std::string::npos);
  }
  EXPECT_TRUE(test::wait_for([&] { return accepted_sockets(port).empty(); }, 5s));
}

// Host, Origin and the key are judged as they were sent: an escape is not decoded into
// what is expected, and nothing after a NUL is overlooked.
TEST_F(Serve, HeaderValuesAreJudgedAsSent) {
  const std::string key = percent_encode(app.key);
  const std::string host_line = "Host: " + host() + "\r\n";
  const std::string key_line = "X-Tovik-Key: " + key + "\r\n";
  const std::string p = std::to_string(port);
  const std::string nul(1, '\0');
  auto call = [](const std::string& headers) {
    return "POST /api/invoke/set_language HTTP/1.1\r\n" + headers + "Content-Length: 13\r\n\r\n{\"lang\":\"en\"}";
  };
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"the key encoded twice", call(host_line + "X-Tovik-Key: " + percent_encode(key) + "\r\n"), 403},
      {"an escaped colon in Host", call("Host: 127.0.0.1%3a" + p + "\r\n" + key_line), 403},
      {"escapes in Origin", call(host_line + key_line + "Origin: http%3A%2F%2F127.0.0.1:" + p + "\r\n"), 403},
      {"a NUL and a tail in Host", call("Host: " + host() + nul + ".evil.example\r\n" + key_line), 400},
      {"a NUL and a tail in Origin",
       call(host_line + key_line + "Origin: http://" + host() + nul + ".evil.example\r\n"), 400},
      {"an event stream's key encoded twice",
       "GET /api/events?key=" + percent_encode(key) + " HTTP/1.1\r\n" + host_line + "\r\n", 403},
      // Which of two would count is not for the sender to choose, even when both are right.
      {"the right Origin twice",
       call(host_line + key_line + "Origin: http://" + host() + "\r\nOrigin: http://" + host() + "\r\n"), 403},
      {"the key twice", call(host_line + key_line + key_line), 403},
      {"an event stream's key twice",
       "GET /api/events?key=" + key + "&key=" + key + " HTTP/1.1\r\n" + host_line + "\r\n", 403},
  };
  for (const auto& c : cases) {
    Raw raw(port);
    raw.send(c.request);
    std::string answer = raw.receive(5s, "\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.what << ": " << answer;
  }
  EXPECT_FALSE(english());
  Raw keyed(port);
  keyed.send(call(host_line + key_line));
  EXPECT_TRUE(keyed.receive(5s, "\r\n").starts_with("HTTP/1.1 200 "));
  EXPECT_TRUE(english());
}

// A command's arguments may take 16 MiB exactly, sent with a length or in chunks; a byte
// more is refused.
TEST_F(Serve, CommandBodiesTakeUpTo16MiB) {
  const std::string head = "POST /api/invoke/set_language HTTP/1.1\r\nHost: " + host() +
                           "\r\nX-Tovik-Key: " + percent_encode(app.key) + "\r\n";
  auto body = [](size_t size) {
    std::string args = R"({"lang":"en"})";
    return args + std::string(size - args.size(), ' ');
  };
  auto with_length = [&](size_t size) {
    return head + "Content-Length: " + std::to_string(size) + "\r\n\r\n" + body(size);
  };
  auto chunked = [&](size_t size) {
    std::string text = body(size);
    const size_t half = size / 2;
    auto chunk = [](std::string_view piece) {
      char length[32];
      std::snprintf(length, sizeof length, "%zx\r\n", piece.size());
      return length + std::string(piece) + "\r\n";
    };
    return head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(std::string_view(text).substr(0, half)) +
           chunk(std::string_view(text).substr(half)) + "0\r\n\r\n";
  };
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"a length of 16 MiB", with_length(kMaxBodyBytes), 200},
      {"a length of 16 MiB and a byte", head + "Content-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n", 413},
      {"chunks of 16 MiB", chunked(kMaxBodyBytes), 200},
      {"chunks of 16 MiB and a byte", chunked(kMaxBodyBytes + 1), 413},
  };
  for (const auto& c : cases) {
    set_english(false);
    Raw raw(port);
    raw.send(c.request);
    std::string answer = raw.receive(10s, "\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.what << ": " << answer;
    EXPECT_EQ(english(), c.status == 200) << c.what;
  }
}

// A method other than GET, HEAD and POST, or a head that the HTTP library will not take in,
// gets one answer and the connection closes: no rest of the head is read as a request of
// its own, and a request sent after it gets no answer.
TEST_F(Serve, EachRequestGetsOneAnswer) {
  const std::string rest = " HTTP/1.1\r\nHost: " + host() + "\r\n";
  const std::string next = "GET /assets/none.js" + rest + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"FOO", "FOO /" + rest + "\r\n", 501},
      {"get", "get /" + rest + "\r\n", 501},
      {"LINK", "LINK /" + rest + "\r\n", 501},
      {"PROPFIND", "PROPFIND /" + rest + "Depth: 1\r\n\r\n", 501},
      {"M-SEARCH", "M-SEARCH *" + rest + "\r\n", 501},
      {"PUT", "PUT /" + rest + "Content-Length: 0\r\n\r\n", 501},
      {"OPTIONS", "OPTIONS *" + rest + "\r\n", 501},
      {"a target longer than the library reads", "GET /?q=" + std::string(9'000, 'a') + rest + "\r\n", 414},
      {"a field longer than the library reads", "GET /" + rest + "X-Pad: " + std::string(9'000, 'a') + "\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Raw raw(port);
    raw.send(c.request + next);
    const std::string answer = raw.receive(10s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.what << ": " << answer;
    EXPECT_EQ(answers(answer), 1u) << c.what << ": " << answer;
    EXPECT_TRUE(raw.closed()) << c.what;
  }
  auto page = client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

// A head whose line ends are not CRLF, or whose request line is not HTTP/1.x, is answered
// 400 as soon as that shows, not held waiting for a blank line that is not coming.
TEST_F(Serve, HeadsThatAreNotHttp11AreAnsweredAtOnce) {
  server->set_request_time_limit(60s);  // held, none of these would be answered below
  const std::string h = host();
  struct Case {
    const char* what;
    std::string sent;
  };
  const Case cases[] = {
      {"bare line feeds", "GET / HTTP/1.1\nHost: " + h + "\n\n"},
      {"a bare line feed after a field", "GET / HTTP/1.1\r\nHost: " + h + "\n\r\n"},
      {"a bare carriage return", "GET / HTTP/1.1\r\nHost: " + h + "\rX"},
      {"a request of HTTP/0.9", "GET /\r\n"},
      {"another version", "GET / HTTP/2.0\r\n"},
  };
  for (const auto& c : cases) {
    Raw raw(port);
    raw.send(c.sent);
    const std::string answer = raw.receive(10s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << c.what << ": " << answer;
    EXPECT_TRUE(raw.closed()) << c.what;
  }
}

// A body's end is known before it is read: besides a length, only "Transfer-Encoding:
// chunked" alone frames one, each chunk-size line is short and each chunk ends in CRLF.
// Anything else is refused and the connection closed, with the key too.
TEST_F(Serve, CommandBodiesAreFramedStrictly) {
  server->set_request_time_limit(60s);  // held, none of these would be answered below
  const std::string head = "POST /api/invoke/set_language HTTP/1.1\r\nHost: " + host() +
                           "\r\nX-Tovik-Key: " + percent_encode(app.key) + "\r\n";
  const std::string args = R"({"lang":"en"})";  // 13 bytes
  const std::string chunks = "d\r\n" + args + "\r\n0\r\n\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  const std::string next = "GET /assets/none.js HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  const std::string long_text(64 * 1024, 'x');
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"chunks", head + chunked + chunks, 200},
      {"chunks, the coding in capitals", head + "Transfer-Encoding: CHUNKED\r\n\r\n" + chunks, 200},
      {"a chunk with an extension", head + chunked + "d;name=value\r\n" + args + "\r\n0\r\n\r\n", 200},
      {"identity", head + "Transfer-Encoding: identity\r\n\r\n" + chunks, 400},
      {"chunked, identity", head + "Transfer-Encoding: chunked, identity\r\n\r\n" + chunks, 400},
      {"chunked,chunked", head + "Transfer-Encoding: chunked,chunked\r\n\r\n" + chunks, 400},
      {"chunked in two fields", head + "Transfer-Encoding: chunked\r\n" + chunked + chunks, 400},
      {"an empty coding", head + "Transfer-Encoding: \r\n\r\n" + chunks, 400},
      {"gzip, chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunks, 501},
      {"chunks and a length", head + "Content-Length: 22\r\n" + chunked + chunks, 400},
      {"an extension of 64 KiB", head + chunked + "d;" + long_text + "\r\n" + args + "\r\n0\r\n\r\n", 400},
      {"a trailer that never ends", head + chunked + "d\r\n" + args + "\r\n0\r\n" + long_text, 400},
      {"a chunk not ended by CRLF", head + chunked + "d\r\n" + args + "XX\r\n0\r\n\r\n", 400},
      {"a size written as in C", head + chunked + "0xd\r\n" + args + "\r\n0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    set_english(false);
    Raw raw(port);
    raw.send(c.request + next);
    // A body taken whole leaves the connection to the request after it.
    const bool taken = c.status == 200;
    const std::string answer = raw.receive(10s, taken ? "Not found" : "");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.what << ": " << answer;
    EXPECT_EQ(answers(answer), taken ? 2u : 1u) << c.what << ": " << answer;
    EXPECT_EQ(raw.closed(), !taken) << c.what;
    EXPECT_EQ(english(), taken) << c.what;
  }
}

// The front looks at each byte of a head once, as it comes: connections that grow a long
// head a byte at a time cost it no more than their bytes, and the page's calls keep their
// pace.
TEST_F(Serve, HeadsGrowingByteByByteLeaveThePageItsPace) {
  auto median_call = [&] {
    std::vector<Clock::duration> times;
    for (int i = 0; i < 15; ++i) {
      const auto start = Clock::now();
      auto r = prompt_call();
      times.push_back(Clock::now() - start);
      EXPECT_TRUE(r && r->status == 200);
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
  };
  const auto quiet = median_call();
  std::string fields = "GET / HTTP/1.1\r\n";
  while (fields.size() < 60'000) fields += "a:\r\n";
  struct Case {
    const char* what;
    std::string sent;
  };
  const Case cases[] = {
      {"carriage returns", std::string(60'000, '\r')},
      {"short fields", fields},
  };
  for (const auto& c : cases) {
    Trickles heads(port, 60, c.sent, std::string(2'000, 'b'), 5ms, 30s);
    ASSERT_TRUE(test::wait_for([&] { return heads.sent() >= 20; }));
    const auto loaded = median_call();
    heads.finish();
    EXPECT_LT(loaded, quiet * 20) << c.what << ": " << std::chrono::duration<double, std::milli>(loaded).count()
                                  << " ms against " << std::chrono::duration<double, std::milli>(quiet).count()
                                  << " ms in quiet";
  }
}

// A request comes in whole, head and body, within one time limit, however its bytes are
// spread over it; the server then drops it rather than wait out the trickle.
TEST_F(Serve, ARequestMustComeWithinOneTimeLimit) {
  server->set_request_time_limit(300ms);
  const std::string head = "POST /api/invoke/list_profiles HTTP/1.1\r\nHost: " + host() +
                           "\r\nX-Tovik-Key: " + percent_encode(app.key) + "\r\nContent-Length: 200\r\n\r\n";
  struct Case {
    const char* what;
    std::string at_once, trickled;
  };
  const Case cases[] = {
      {"a head", "", head},
      {"a command's body", head, std::string(200, ' ')},
  };
  for (const auto& c : cases) {
    auto start = Clock::now();
    Trickles trickle(port, 1, c.at_once, c.trickled, 25ms, 10s);  // whole after 5 s
    trickle[0].receive(10s);
    EXPECT_TRUE(trickle[0].closed()) << c.what;
    EXPECT_LT(Clock::now() - start, 2500ms) << c.what;
  }
}

// Stopping ends event streams, idle kept-alive connections and half-sent requests at once.
TEST_F(Serve, StoppingWaitsForNoClient) {
  Raw events(port);
  events.send("GET /api/events?key=" + percent_encode(app.key) + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  ASSERT_NE(events.receive(5s, ": open").find(": open"), std::string::npos);
  Raw idle(port);
  idle.send("GET /assets/none.js HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  ASSERT_NE(idle.receive(5s, "Not found").find("Not found"), std::string::npos);
  Trickles slow(port, 1, "", "GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Pad: " + std::string(400, 'a') + "\r\n\r\n",
                25ms, 10s);
  auto start = Clock::now();
  server.reset();
  EXPECT_LT(Clock::now() - start, 1500ms);
  events.receive(1s);
  EXPECT_TRUE(events.closed());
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

// `tovik --serve` as a process of its own, its data folder in `box`; killed if still running
// when it goes.
class ServeProcess {
 public:
  explicit ServeProcess(const Sandbox& box, const HttpOptions& http = {}) {
    std::vector<std::string> args = {std::string(TOVIK_BINARY_DIR) + "/tovik", "--serve", "--port", "0"};
    for (const auto& c : http.connect_to) args.insert(args.end(), {"--test-connect-to", c});
    if (!http.ca_file.empty()) args.insert(args.end(), {"--test-ca-file", http.ca_file});
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::setenv("XDG_DATA_HOME", (box / "share").c_str(), 1);
      // A low soft limit on open files, as many sessions give: the program raises it itself.
      rlimit files{};
      ::getrlimit(RLIMIT_NOFILE, &files);
      files.rlim_cur = std::min<rlim_t>(files.rlim_max, 256);
      ::setrlimit(RLIMIT_NOFILE, &files);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    char buf[256];
    while (said_.find("#key=") == std::string::npos || said_.back() != '\n') {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      said_.append(buf, size_t(n));
    }
    ::close(out[0]);
    auto at = said_.find("http://127.0.0.1:");
    auto key_at = said_.find("/#key=");
    if (at == std::string::npos || key_at == std::string::npos) return;
    port = std::stoi(said_.substr(at + 17, key_at - at - 17));
    key = said_.substr(key_at + 6, said_.find('\n', key_at) - key_at - 6);
  }
  ~ServeProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  [[nodiscard]] bool started() const { return port > 0; }
  [[nodiscard]] const std::string& said() const { return said_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }

  struct Answer {
    int status = 0;  // 0: none came
    std::string body;
  };
  [[nodiscard]] Answer invoke(const std::string& name, const std::string& body) const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    auto r = c.Post(("/api/invoke/" + name).c_str(), {{"X-Tovik-Key", key}}, body, "application/json");
    return r ? Answer{r->status, r->body} : Answer{};
  }

  // The wait status once the process has ended, or nothing when it still runs after `limit`.
  std::optional<int> end(std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    status_ = status;
    return status;
  }

  int port = 0;
  std::string key;  // as the address gives it, percent-encoded

 private:
  pid_t pid_ = -1;
  std::string said_;
  std::optional<int> status_;
};

bool exited_with(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// The program itself: `tovik --serve` makes its data folder, prints the address with the key
// and answers the page there.
TEST(Program, ServeModePrintsAnAddressThatWorks) {
  Sandbox box;
  ServeProcess tovik(box);
  ASSERT_TRUE(tovik.started()) << tovik.said();
  const int port = tovik.port;
  const std::string& key = tovik.key;
  EXPECT_TRUE(std::filesystem::is_directory(box / "share/Tovik/cache"));
  // Every connection takes a file descriptor: it may open as many as the system lets it.
  {
    std::ifstream limits("/proc/" + std::to_string(tovik.pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && !line.starts_with("Max open files")) {
    }
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, hard) << line;
  }

  httplib::Client c("127.0.0.1", port);
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The key goes back as the address gives it, percent-encoded.
  auto ok = tovik.invoke("set_language", R"({"lang":"en"})");
  EXPECT_EQ(ok.status, 200) << key;
  EXPECT_EQ(ok.body, "null");

  // SIGTERM ends it at once, an open event stream included, as a clean stop.
  Raw events(port);
  events.send("GET /api/events?key=" + key + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_NE(events.receive(5s, ": open").find(": open"), std::string::npos);
  auto start = Clock::now();
  tovik.signal(SIGTERM);
  auto status = tovik.end(10s);
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_TRUE(exited_with(status, 0)) << (status ? *status : -1);
}

const std::string kProfileId = "abcdef123456";

void write_profile(const Sandbox& box) {
  box.write("share/Tovik/profiles/" + kProfileId + "/profile.json",
            R"({"id": ")" + kProfileId + R"(", "name": "P", "createdAt": "2025-01-01T00:00:00+00:00", "mods": []})");
}

// The loader pack, a dependency and a mod that needs both, each a one-file archive; the mod's
// download is held. Answers the path of the held download.
std::string serve_three_packages(test::ThunderstoreFixture& site) {
  json::Value list = json::Value::array();
  auto add = [&](const std::string& owner, const std::string& name, const std::string& file,
                 std::vector<std::string> deps) {
    test::ZipWriter zip;
    zip.add(file, name);
    json::Value version = {{"version_number", "1.0.0"},
                           {"download_url", site.add_archive(owner, name, "1.0.0", zip.bytes())},
                           {"dependencies", deps}};
    list.push_back({{"name", name},
                    {"full_name", owner + "-" + name},
                    {"owner", owner},
                    {"versions", json::Value::array({version})}});
  };
  add("denikson", "BepInExPack_Valheim", "BepInExPack_Valheim/winhttp.dll", {});
  add("Owner", "Dep", "plugins/Dep.dll", {"denikson-BepInExPack_Valheim-1.0.0"});
  add("Owner", "Mod", "plugins/Mod.dll", {"denikson-BepInExPack_Valheim-1.0.0", "Owner-Dep-1.0.0"});
  site.set_list(json::compact(list));
  const std::string held = "/live/repository/packages/Owner-Mod-1.0.0.zip";
  site.hold(held);  // for 10 s, unless the program cuts it short
  return held;
}

// SIGTERM or SIGINT while a package downloads: the download is cut short and the install
// fails as on a broken download, the packages before it stay recorded, and the program exits
// cleanly with nothing half there.
TEST(Program, AStopMidDownloadEndsAtASafePoint) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Sandbox box;
    test::ThunderstoreFixture site;
    const std::string held = serve_three_packages(site);
    write_profile(box);
    ServeProcess tovik(box, site.client_options());
    ASSERT_TRUE(tovik.started()) << tovik.said();

    // Its answer may not reach the page: the server closes the connections as it stops.
    std::thread install([&] {
      (void)tovik.invoke("install_package", R"({"profileId":")" + kProfileId + R"(","fullName":"Owner-Mod"})");
    });
    EXPECT_TRUE(test::wait_for([&] { return site.requests(held) > 0; }, 20s));
    tovik.signal(sig);
    auto status = tovik.end(30s);
    install.join();
    EXPECT_TRUE(exited_with(status, 0)) << (status ? *status : -1);

    const auto data = box / "share/Tovik";
    auto profile = load_profile(data, kProfileId);
    ASSERT_TRUE(profile.has_value());
    std::vector<std::string> mods;
    for (const auto& m : profile->mods) mods.push_back(m.fullName);
    EXPECT_EQ(mods, (std::vector<std::string>{"denikson-BepInExPack_Valheim", "Owner-Dep"}));
    const auto dir = data / "profiles" / kProfileId;
    EXPECT_TRUE(std::filesystem::exists(dir / "winhttp.dll"));
    EXPECT_TRUE(std::filesystem::exists(dir / "BepInEx/plugins/Owner-Dep/Dep.dll"));
    EXPECT_FALSE(std::filesystem::exists(dir / "BepInEx/plugins/Owner-Mod"));
    EXPECT_EQ(test::files_ending_in(data, {".part", ".tmp"}), std::vector<std::string>{});
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".staging-")) << e.path();
    }
  }
}

// A stop while a join or an import downloads its third package leaves what a kill leaves: no
// profile, neither listed nor in the data folder, at the next start. (A stop during an
// install into a profile keeps what it finished, as above.)
TEST(Program, AStopMidJoinOrImportLeavesNoProfile) {
  struct Case {
    const char* what;
    int sig;
    std::string command, args;
  };
  const Case cases[] = {
      {"a join", SIGTERM, "sync_join", R"({"server":"https://sync.tovik.test","code":"JOIN0001"})"},
      {"an import", SIGINT, "r2_import_code", R"({"code":"key"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    test::ThunderstoreFixture site;
    test::SyncFixture sync;
    const std::string held = serve_three_packages(site);
    const std::vector<std::string> mods = {"denikson-BepInExPack_Valheim", "Owner-Dep", "Owner-Mod"};
    json::Value wire = json::Value::array();
    R2Export code{"Imported", {}};
    for (const std::string& m : mods) {
      wire.push_back({{"full_name", m}, {"version", "1.0.0"}, {"enabled", true}});
      code.mods.push_back(R2Mod{m, {1, 0, 0}, true});
    }
    sync.create("Shared", "JOIN0001");
    sync.publish("JOIN0001", {{"name", "Shared"}, {"mods", wire}, {"push_config", false}},
                 test::ZipWriter().add("mod.cfg", "owner's").bytes());
    const std::string archive = test::ZipWriter()
                                    .add("export.r2x", write_r2_export(code).value())
                                    .add("config/mod.cfg", "from the code")
                                    .bytes();
    site.put_legacy_profile("key", "#r2modman\n" + base64_encode(archive));
    const HttpOptions http = sync.client_options(site.client_options());
    const auto data = box / "share/Tovik";
    {
      ServeProcess tovik(box, http);
      ASSERT_TRUE(tovik.started()) << tovik.said();
      std::thread run([&] { (void)tovik.invoke(c.command, c.args); });
      EXPECT_TRUE(test::wait_for([&] { return site.requests(held) > 0; }, 20s));
      tovik.signal(c.sig);
      auto status = tovik.end(30s);
      run.join();
      EXPECT_TRUE(exited_with(status, 0)) << (status ? *status : -1);
    }
    ServeProcess next(box, http);
    ASSERT_TRUE(next.started()) << next.said();
    EXPECT_EQ(next.invoke("list_profiles", "{}").body, "[]");
    EXPECT_TRUE(std::filesystem::is_empty(data / "profiles"));
  }
}

// Whether `pid` waits for a file lock (flock) that another process holds.
bool waits_for_flock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string word;
    std::vector<std::string> words;
    while (fields >> word) words.push_back(word);
    if (words.size() > 5 && words[1] == "->" && words[2] == "FLOCK" && words[5] == std::to_string(pid)) return true;
  }
  return false;
}

// Once the stop has begun, commands are refused, not run; one the program took before it
// finishes, and the program then exits cleanly. A second signal ends it at once.
TEST(Program, CommandsAfterTheStopBeganAreRefused) {
  for (bool insist : {false, true}) {
    SCOPED_TRACE(insist ? "a second SIGTERM" : "one SIGTERM");
    Sandbox box;
    write_profile(box);
    ServeProcess tovik(box);
    ASSERT_TRUE(tovik.started()) << tovik.said();
    // Another copy of the program holds the profiles, so a rename waits, and the stop with it.
    UniqueFd other(::open((box / "share/Tovik/profiles.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
    std::thread rename(
        [&] { (void)tovik.invoke("rename_profile", R"({"id":")" + kProfileId + R"(","name":"Nowa nazwa"})"); });
    EXPECT_TRUE(test::wait_for([&] { return waits_for_flock(tovik.pid()); }));
    tovik.signal(SIGTERM);

    const std::string closing = R"("Tovik się zamyka, polecenie nie zostało wykonane")";
    EXPECT_TRUE(test::wait_for([&] { return tovik.invoke("get_settings", "{}").body == closing; }))
        << "no refusal once the stop began";
    auto created = tovik.invoke("create_profile", R"({"name":"Nowy"})");
    EXPECT_EQ(created.status, 400);
    EXPECT_EQ(created.body, closing);

    std::optional<int> status;
    if (insist) {
      tovik.signal(SIGTERM);
      status = tovik.end(10s);
      EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << (status ? *status : -1);
      (void)other.close();
    } else {
      (void)other.close();
      status = tovik.end(30s);
      EXPECT_TRUE(exited_with(status, 0)) << (status ? *status : -1);
    }
    rename.join();
    auto profiles = list_profiles(box / "share/Tovik");
    ASSERT_TRUE(profiles.has_value());
    ASSERT_EQ(profiles->size(), 1u) << "a command was run after the stop began";
    EXPECT_EQ(profiles->front().name, insist ? "P" : "Nowa nazwa");
  }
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
