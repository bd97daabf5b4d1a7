// A real HTTPS server on loopback with a certificate from the tests' own CA (or a plain
// HTTP one, for what a user may run without TLS). Clients reach it under the real host
// names through HttpOptions::connect_to, so the program's address rules stay in force
// under test.
#pragma once
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/http.hpp"

namespace tovik::test {

// The CA and the server certificate (for thunderstore.io, gcdn.thunderstore.io,
// *.tovik.test, localhost and 127.0.0.1), made once per test process.
struct TestPki {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
  static const TestPki& get();
};

// Keeps a response from sending anything more: `hold` returns once `release` is called or
// after `limit`, so a server thread never stays stuck past its test.
class StallGate {
 public:
  void hold(std::chrono::seconds limit = std::chrono::seconds(10));
  void release();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
};

class HttpsServer {
 public:
  enum class Scheme { Https, Http };
  explicit HttpsServer(Scheme scheme = Scheme::Https);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Register routes before `start`.
  httplib::Server& routes() { return *server_; }
  void start();
  void stop();
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] Scheme scheme() const { return scheme_; }
  [[nodiscard]] std::string base() const {
    return (scheme_ == Scheme::Https ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_);
  }

  // Client options that send these host names (port 443, or 80 for plain HTTP) to this server.
  [[nodiscard]] HttpOptions client_options(std::initializer_list<std::string> hosts = {
                                               "thunderstore.io", "gcdn.thunderstore.io", "sync.tovik.test",
                                               "updates.tovik.test"}) const;

 private:
  Scheme scheme_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace tovik::test
