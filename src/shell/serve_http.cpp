#include "shell/serve_http.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/text.hpp"
#include "shell/channel.hpp"

namespace tovik {

namespace {

// One connected event stream.
struct Subscriber {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> frames;
  bool closed = false;
};

class StreamSink : public EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::string frame = "event: " + std::string(event) + "\ndata: " + payload + "\n\n";
    std::lock_guard lk(m_);
    for (auto& s : subs_) {
      {
        std::lock_guard slk(s->m);
        s->frames.push_back(frame);
      }
      s->cv.notify_one();
    }
  }
  std::shared_ptr<Subscriber> subscribe() {
    auto s = std::make_shared<Subscriber>();
    std::lock_guard lk(m_);
    if (closed_) s->closed = true;
    subs_.insert(s);
    return s;
  }
  void unsubscribe(const std::shared_ptr<Subscriber>& s) {
    std::lock_guard lk(m_);
    subs_.erase(s);
  }
  void close_all() {
    std::lock_guard lk(m_);
    closed_ = true;
    for (auto& s : subs_) {
      {
        std::lock_guard slk(s->m);
        s->closed = true;
      }
      s->cv.notify_all();
    }
  }

 private:
  std::mutex m_;
  std::set<std::shared_ptr<Subscriber>> subs_;
  bool closed_ = false;
};

std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    auto hex = [&](size_t at) -> int {
      if (at >= text.size()) return -1;
      char c = text[at];
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (text[i] == '%' && hex(i + 1) >= 0 && hex(i + 2) >= 0) {
      out += static_cast<char>(hex(i + 1) * 16 + hex(i + 2));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The page sends the key as the address gave it, percent-encoded (Z85 holds '%'); the
// server library may already have decoded it, so both forms of the run's key are taken.
bool key_given(const std::string& key, const std::string& value) {
  return key_matches(key, value) || key_matches(key, percent_decode(value));
}

// Why 127.0.0.1:port cannot be had, asked of the system with a socket of our own (the
// library tells only that binding failed).
std::string why_not_bound(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(fd);
  if (rc == 0) return std::string(kListenFailed);
  if (err == EADDRINUSE) return std::string(kPortInUse);
  return std::strerror(err);
}

void refuse(httplib::Response& res) {
  res.status = 403;
  res.set_content("Forbidden", "text/plain; charset=utf-8");
}

}  // namespace

struct BrowserServer::Impl {
  App& app;
  httplib::Server server;
  std::shared_ptr<StreamSink> sink = std::make_shared<StreamSink>();
  int port = 0;
  std::thread thread;
  std::mutex sync_mutex;

  explicit Impl(App& a) : app(a) {}

  bool host_ok(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    std::string p = ":" + std::to_string(port);
    if (host != "127.0.0.1" + p && host != "localhost" + p) return false;
    // A page of any other site must not reach the back end, even with the key.
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) return false;
    return true;
  }

  void serve_asset(const httplib::Request& req, httplib::Response& res) {
    const Asset* asset = app.context.assets ? find_asset(*app.context.assets, req.path) : nullptr;
    if (!asset) {
      res.status = 404;
      res.set_content("Not found", "text/plain; charset=utf-8");
      return;
    }
    auto bytes = decompress_asset(*asset);
    if (!bytes) {
      res.status = 500;
      res.set_content(bytes.error().text(), "text/plain; charset=utf-8");
      return;
    }
    // The entry page learns that this program serves it, so it never shows the preview's
    // sample profiles in place of the real ones: at most an address without its key.
    if (asset->path == "/index.html") {
      if (auto head = bytes->find("<head>"); head != std::string::npos) {
        bytes->insert(head + 6, kServedMarker);
      }
    }
    res.set_header("Content-Security-Policy", content_security_policy(app.context));
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(*bytes), std::string(content_type_for(asset->path)));
  }

  void invoke(const httplib::Request& req, httplib::Response& res) {
    if (!key_given(app.key, req.get_header_value("X-Tovik-Key"))) return refuse(res);
    std::string name = req.matches[1];
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    auto respond = [promise](Reply r) { promise->set_value(std::move(r)); };
    if (Dispatcher::is_synchronous(name) || name.starts_with("shell_")) {
      // The window runs these one at a time on its main thread; so does browser mode.
      std::lock_guard lk(sync_mutex);
      handle_call(app, nullptr, name, req.body, respond);
    } else {
      handle_call(app, nullptr, name, req.body, respond);
    }
    Reply reply = future.get();
    res.status = reply.ok ? 200 : 400;
    res.set_header("Cache-Control", "no-store");
    // Not compressed: on loopback gzip costs more time than the bytes save (the library
    // compresses only the bare "application/json").
    res.set_content(std::move(reply.json), "application/json; charset=utf-8");
  }

  void events(const httplib::Request& req, httplib::Response& res) {
    if (!key_given(app.key, req.get_param_value("key"))) return refuse(res);
    auto sub = sink->subscribe();
    auto s = sink;
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub, first = true](size_t, httplib::DataSink& out) mutable {
          if (first) {
            // Tells the page (and tests) that the stream is open before any event.
            first = false;
            std::string hello = ": open\n\n";
            return out.write(hello.data(), hello.size());
          }
          std::unique_lock lk(sub->m);
          // Wake now and then so a closed connection is noticed through a failed write.
          if (!sub->cv.wait_for(lk, std::chrono::seconds(15), [&] { return sub->closed || !sub->frames.empty(); })) {
            std::string ping = ": ping\n\n";
            lk.unlock();
            return out.write(ping.data(), ping.size());
          }
          if (sub->closed) return false;
          std::string batch;
          while (!sub->frames.empty()) {
            batch += sub->frames.front();
            sub->frames.pop_front();
          }
          lk.unlock();
          return out.write(batch.data(), batch.size());
        },
        [s, sub](bool) { s->unsubscribe(sub); });
  }
};

BrowserServer::BrowserServer(App& app) : impl_(std::make_unique<Impl>(app)) {
  auto& svr = impl_->server;
  Impl* self = impl_.get();
  // Event streams and waiting commands each hold a thread.
  svr.new_task_queue = [] { return new httplib::ThreadPool(48); };
  // An answer goes out as headers, then body; with Nagle's algorithm the body would wait for
  // the browser's delayed acknowledgement on every kept-alive call. Accepted sockets inherit
  // the option from the listening one.
  svr.set_tcp_nodelay(true);
  svr.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    if (self->host_ok(req)) return httplib::Server::HandlerResponse::Unhandled;
    refuse(res);
    return httplib::Server::HandlerResponse::Handled;
  });
  svr.Post(R"(/api/invoke/([^/]+))",
           [self](const httplib::Request& req, httplib::Response& res) { self->invoke(req, res); });
  svr.Get("/api/events", [self](const httplib::Request& req, httplib::Response& res) { self->events(req, res); });
  svr.Get(R"(/api/.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  svr.Get(R"(/.*)", [self](const httplib::Request& req, httplib::Response& res) { self->serve_asset(req, res); });
}

BrowserServer::~BrowserServer() { stop(); }

std::shared_ptr<EventSink> BrowserServer::events() const { return impl_->sink; }

Result<int> BrowserServer::bind(int port) {
  // The port is this program's alone: with the library's default (SO_REUSEPORT) a second copy
  // could listen on it too and take half of the requests, refusing their key.
  impl_->server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  int bound = port == 0 ? impl_->server.bind_to_any_port("127.0.0.1") : impl_->server.bind_to_port("127.0.0.1", port)
                                                                                ? port
                                                                                : -1;
  if (bound <= 0) {
    return fail(AppError::msg(fill(kCannotListen, {std::to_string(port), why_not_bound(port)})));
  }
  impl_->port = bound;
  return bound;
}

void BrowserServer::start() {
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

void BrowserServer::listen() { impl_->server.listen_after_bind(); }

void BrowserServer::stop() {
  impl_->sink->close_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string BrowserServer::address() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/#key=" + percent_encode(impl_->app.key);
}

}  // namespace tovik
