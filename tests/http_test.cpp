/*
 * Drives the HTTP client against loopback servers that answer for real host names. The fixture
 * registers routes whose replies echo headers, redirect, send pieces at a set pace or fall silent,
 * and each test builds a client from the server's own options so that names, ports and the test CA
 * lead back to it. Handlers run on server threads and share a gate and an atomic counter with the
 * test thread. The tests cover certificate checks, redirects, streaming, stall limits, stopping
 * transfers and multipart bodies. The last test runs its own pair of servers, one HTTPS and one
 * plain HTTP, to see where a request body may travel.
 */
#include "core/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/https_server.hpp"
#include "support/sandbox.hpp"

using namespace tovik;

class HttpTest : public testing::Test {
 protected:
  // Routes are registered before start(), and several handlers capture this, so they use the gate
  // and the counter for as long as the server runs.
  void SetUp() override {
    server.routes().Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      ++hellos;
      res.set_content("hi " + req.get_header_value("User-Agent") + " " + req.get_header_value("Authorization"),
                      "text/plain");
    });
    server.routes().Get("/to-http", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://thunderstore.io/hello");
    });
    server.routes().Get("/to-cdn", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("https://gcdn.thunderstore.io/hello");
    });
    server.routes().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        // The offset is the number of bytes sent so far: pieces go out at 0, 1000 and 2000, and
        // the call at 3000 ends the body. No length is announced to the client.
        if (offset >= 3000) {
          sink.done();
          return true;
        }
        std::string piece(1000, 'x');
        sink.write(piece.data(), piece.size());
        return true;
      });
    });
    // Pieces every 100 ms, for 2.5 s in all: longer than twice the 1 s window of the test.
    auto paced = [](size_t piece) {
      return [piece](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [piece](size_t offset, httplib::DataSink& sink) {
          // Exactly 25 pieces are sent. With pieces of 2000 bytes the last one starts at offset
          // 48,000, and the call at 50,000 finishes the body.
          if (offset >= 25 * piece) {
            sink.done();
            return true;
          }
          // The first piece goes out without a wait, so the pauses fall between pieces: 24 of
          // them, none long enough to count as a silence under a window of 1 s.
          if (offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          std::string bytes(piece, 'x');
          sink.write(bytes.data(), bytes.size());
          return true;
        });
      };
    };
    server.routes().Get("/steady", paced(2000));  // 20 KB/s
    server.routes().Get("/trickle", paced(40));   // 400 B/s
    server.routes().Get("/crawl", paced(70));     // 700 B/s
    server.routes().Get("/few-then-silence", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        // The second call blocks in the gate, keeping the connection open with nothing on it.
        // Returning false afterwards makes httplib abandon the response instead of ending it as
        // complete.
        if (offset > 0) {
          gate.hold();
          return false;
        }
        sink.write("xy", 2);
        return true;
      });
    });
    server.routes().Get("/burst-then-silence", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        if (offset > 0) {
          gate.hold();
          return false;
        }
        // 100,000 bytes lie far above the 1024 that a window of 1 s asks for, so this transfer
        // begins well over the floor and then goes quiet, unlike the two-byte route.
        std::string burst(100'000, 'x');
        sink.write(burst.data(), burst.size());
        return true;
      });
    });
    server.routes().Post("/form", [](const httplib::Request& req, httplib::Response& res) {
      // The reply joins one part's content with the other part's file name, so a single comparison
      // shows that both kinds of data survived the trip.
      res.set_content(req.get_file_value("manifest").content + "|" + req.get_file_value("config").filename,
                      "text/plain");
    });
    server.start();
  }
  // TearDown runs before the members are destroyed, so a handler still waiting in hold() is let go
  // while the gate and the server both exist.
  void TearDown() override { gate.release(); }
  // Declaration order matters here: members are destroyed in reverse, so the server goes first and
  // the gate and counter outlive the handlers that use them.
  test::StallGate gate;
  std::atomic<int> hellos = 0;
  test::HttpsServer server;
};

TEST_F(HttpTest, RealHostNamesReachTheLoopbackServerWithVerifiedTls) {
  auto client = HttpClient::create(server.client_options()).value();
  HttpRequest req;
  req.url = "https://thunderstore.io/hello";
  req.bearer = "t0k";
  auto r = client->send(req);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  // The body is /hello's echo of two request headers: the user agent, and the bearer value with
  // "Bearer " put before it. The user agent carries a version number, so this text has to change
  // along with it.
  EXPECT_EQ(r->body, "hi Tovik/0.2.3 Bearer t0k");

  // Without the test CA the same server is refused: verification is never off.
  HttpOptions no_ca = server.client_options();
  // Nothing but the CA path differs from the client that just succeeded, so the refusal can't come
  // from the address or the route.
  no_ca.ca_file = "/nonexistent-ca.pem";
  auto refused = HttpClient::create(no_ca).value()->send(req);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Http);
}

TEST_F(HttpTest, HttpsOnlyRequestsNeverFollowARedirectToHttp) {
  auto client = HttpClient::create(server.client_options()).value();
  HttpRequest req;
  req.url = "https://thunderstore.io/to-http";
  req.https_only = true;
  EXPECT_FALSE(client->send(req).has_value());
  // Changing host is allowed as long as the scheme stays https. The response's url is the address
  // reached after the redirect, not the one asked for.
  req.url = "https://thunderstore.io/to-cdn";
  auto ok = client->send(req);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->url, "https://gcdn.thunderstore.io/hello");
  // The rule covers the first address too, not just redirect targets.
  req.url = "http://thunderstore.io/hello";
  EXPECT_FALSE(client->send(req).has_value());
}

TEST_F(HttpTest, StreamsPiecesAndReportsAMissingLength) {
  auto client = HttpClient::create(server.client_options()).value();
  HttpRequest req;
  req.url = "https://thunderstore.io/chunked";
  // Starts at 1 so that an empty value afterwards proves the header callback ran and overwrote it.
  std::optional<uint64_t> length = 1;
  size_t got = 0;
  auto r = client->stream(
      req, [&](const HttpResponse& h) { length = h.content_length(); return true; },
      [&](std::string_view piece) { got += piece.size(); return true; });
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(length, std::nullopt);
  EXPECT_EQ(got, 3000u);
}

TEST_F(HttpTest, GivesUpOnASilenceOrATrickleOverTheStallWindow) {
  // Pins the defaults. The floor of 1024 is never changed below, so the expected error texts rely
  // on it, while the window is shortened to keep the test quick.
  EXPECT_EQ(HttpOptions().stall_timeout, std::chrono::seconds(60));
  EXPECT_EQ(HttpOptions().min_bytes_per_second, 1024u);
  HttpOptions options = server.client_options();
  options.stall_timeout = std::chrono::seconds(1);  // the window of the floor too
  auto client = HttpClient::create(options).value();
  HttpRequest req;
  // Slow but steady, longer in all than the window: it goes through.
  req.url = "https://thunderstore.io/steady";
  auto steady = client->send(req);
  ASSERT_TRUE(steady.has_value()) << steady.error().text();
  // 25 pieces of 2000 bytes make 50,000. They take at least 2.4 s under a window of 1 s, which
  // shows that the window is not a limit on the whole transfer.
  EXPECT_EQ(steady->body.size(), 50'000u);

  const std::string silence = "no data received for 1 seconds";
  const std::string trickle = "less than 1024 bytes per second moved over 1 seconds";
  // /trickle sends 40 bytes every 100 ms, so it is never silent for a second, yet its 400 bytes
  // per second miss the floor. The two silent routes must report the silence instead.
  struct Case {
    const char* path;
    std::string why;
  } cases[] = {
      {"/trickle", trickle},
      {"/burst-then-silence", silence},
      // Under the floor as well, but the silence that goes on tells what happened.
      {"/few-then-silence", silence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    req.url = std::string("https://thunderstore.io") + c.path;
    // One client serves all the cases in turn, so a transfer given up in one case must not spoil
    // the next.
    auto given_up = client->send(req);
    ASSERT_FALSE(given_up.has_value());
    EXPECT_EQ(given_up.error().detail(), "error sending request for url (" + req.url + "): " + c.why);
  }

  // The floor is the window's worth: over 2 s, 700 B/s moves more than 1024 bytes, yet less
  // than the 2048 it must.
  options.stall_timeout = std::chrono::seconds(2);
  req.url = "https://thunderstore.io/crawl";
  auto crawl = HttpClient::create(options).value()->send(req);
  ASSERT_FALSE(crawl.has_value());
  EXPECT_EQ(crawl.error().detail(),
            "error sending request for url (" + req.url + "): less than 1024 bytes per second moved over 2 seconds");
}

// Stopping the program ends running transfers, also those without a stall limit, and every
// later one before it connects, on each client made with the same options.
TEST_F(HttpTest, StoppingCutsTransfersShortAndStartsNoneAfter) {
  auto cut = [](const std::string& url) {
    return "error sending request for url (" + url + "): cut short: the program is closing";
  };
  auto client = HttpClient::create(server.client_options()).value();
  HttpRequest req;
  req.url = "https://thunderstore.io/few-then-silence";  // two bytes, then nothing for 10 s
  HttpRequest unlimited = req;
  // The request's own limit takes the place of the client's, so this transfer can't end by
  // stalling and has to be ended by the stop.
  unlimited.stall_timeout = std::chrono::seconds(0);
  std::atomic<int> started = 0;
  // Each thread writes its own slot, so no lock is needed. The "not run" filling makes a slot that
  // was never written fail the comparison of texts below.
  std::vector<Result<HttpResponse>> ended(2, Result<HttpResponse>(fail(AppError::msg(std::string("not run")))));
  std::vector<std::thread> transfers;
  for (size_t i = 0; i < 2; ++i) {
    transfers.emplace_back([&, i] {
      ended[i] = client->stream(i == 0 ? req : unlimited, nullptr, [&](std::string_view) {
        ++started;
        return true;
      });
    });
  }
  // Waits for data to arrive so that the stop meets running transfers. This is an EXPECT on
  // purpose: returning here would destroy joinable threads, and that terminates the process.
  EXPECT_TRUE(test::wait_for([&] { return started >= 2; }));
  client->stop_transfers();
  // The results may be read only after the joins, since the threads write them without any other
  // synchronisation.
  for (auto& t : transfers) t.join();
  for (const auto& r : ended) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Http);
    EXPECT_EQ(r.error().detail(), cut(req.url));
  }

  auto updater = HttpClient::create(client->options()).value();  // as the self-updater makes its own
  req.url = "https://thunderstore.io/hello";
  // The second client was created after the stop, from options copied out of the first, so the
  // stopped state has to travel with the options and not stay in one client.
  for (HttpClient* c : {client.get(), updater.get()}) {
    auto refused = c->send(req);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().detail(), cut(req.url));
  }
  // Counted on the server's side, which rules out a request that was sent and then merely reported
  // as refused.
  EXPECT_EQ(hellos, 0) << "a request went out after the stop";
}

TEST_F(HttpTest, MultipartBody) {
  auto client = HttpClient::create(server.client_options()).value();
  HttpRequest req;
  req.method = "POST";
  req.url = "https://sync.tovik.test/form";
  // Each part gives its name, content, file name and content type. The manifest has an empty file
  // name, while the config part carries one.
  req.multipart = {{"manifest", "{\"a\":1}", "", "application/json"}, {"config", "PK..", "config.zip", "application/zip"}};
  auto r = client->send(req);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, "{\"a\":1}|config.zip");
}

TEST(HttpRedirect, ARequestWithABodyFollowsARedirectOnlyWithinItsOrigin) {
  test::HttpsServer site, plain(test::HttpsServer::Scheme::Http);
  std::atomic<int> elsewhere = 0;
  // A multipart request leaves httplib's body empty and puts the parts aside, so "secret" comes
  // back the same way for both kinds of request.
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body.empty() ? req.get_file_value("manifest").content : req.body, "text/plain");
  };
  auto redirect = [](int status, std::string to) {
    return [status, to](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", to);
      // The redirect has a body of its own. The cases that are not followed expect an empty body,
      // so this text must not reach the caller.
      res.set_content("{\"detail\":\"moved\"}", "application/json");
    };
  };
  // One same-origin target is a bare path and the next a full address; both have to count as the
  // same origin.
  site.routes().Post("/to-same", redirect(307, "/echo"));
  site.routes().Put("/to-same", redirect(308, "https://sync.tovik.test/echo"));
  site.routes().Post("/to-other-host", redirect(307, "https://other.tovik.test/echo"));
  site.routes().Put("/to-other-port", redirect(308, "https://sync.tovik.test:8443/echo"));
  site.routes().Put("/to-http", redirect(308, "http://sync.tovik.test/echo"));
  site.routes().Get("/get-to-other-host", redirect(302, "https://other.tovik.test/echo"));
  site.routes().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    // Both host names lead to this one server, so the Host header tells which origin was meant. A
    // request to port 8443 carries the port in that header and is counted as well.
    if (req.get_header_value("Host") != "sync.tovik.test") ++elsewhere;
    echo(req, res);
  });
  site.routes().Put("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Host") != "sync.tovik.test") ++elsewhere;
    echo(req, res);
  });
  site.routes().Get("/echo",
                    [](const httplib::Request&, httplib::Response& res) { res.set_content("got", "text/plain"); });
  // Answers before routing, so any request that reaches the plain server is counted whatever its
  // method or path.
  plain.routes().set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
    ++elsewhere;
    res.set_content("plain", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  site.start();
  plain.start();
  HttpOptions options = site.client_options({"sync.tovik.test", "other.tovik.test"});
  // Routes the forbidden targets to live servers too. A redirect followed by mistake is then
  // counted in elsewhere, rather than hidden behind a failed connection.
  options.connect_to.push_back("sync.tovik.test:8443:127.0.0.1:" + std::to_string(site.port()));
  options.connect_to.push_back("sync.tovik.test:80:127.0.0.1:" + std::to_string(plain.port()));
  auto client = HttpClient::create(options).value();

  struct Case {
    const char* method;
    const char* path;
    bool multipart;
    long status;       // of the answer
    std::string body;  // of the answer
  } cases[] = {
      {"POST", "/to-same", false, 200, "secret"},
      {"PUT", "/to-same", true, 200, "secret"},
      {"POST", "/to-other-host", false, 307, ""},
      {"PUT", "/to-other-port", true, 308, ""},
      {"PUT", "/to-http", false, 308, ""},
      {"GET", "/get-to-other-host", false, 200, "got"},  // no body: followed as before
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    HttpRequest req;
    req.method = c.method;
    req.url = std::string("https://sync.tovik.test") + c.path;
    if (req.method != "GET") {
      if (c.multipart) {
        req.multipart = {{"manifest", "secret", "", "application/json"}};
      } else {
        req.body = "secret";
      }
    }
    auto r = client->send(req);
    // A redirect that is not followed is still an answer, not an error: the caller gets the 307 or
    // 308 and the address it asked for.
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    if (c.status != 200) {
      EXPECT_EQ(r->url, req.url);
    }
  }
  EXPECT_EQ(elsewhere, 0) << "a body went to another origin";
}
