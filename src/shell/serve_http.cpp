#include "shell/serve_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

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
  // Past kMaxEventStreams the oldest stream is closed.
  std::shared_ptr<Subscriber> subscribe() {
    auto s = std::make_shared<Subscriber>();
    std::lock_guard lk(m_);
    if (closed_) s->closed = true;
    subs_.push_back(s);
    if (subs_.size() > kMaxEventStreams) {
      close(*subs_.front());
      subs_.erase(subs_.begin());
    }
    return s;
  }
  void unsubscribe(const std::shared_ptr<Subscriber>& s) {
    std::lock_guard lk(m_);
    std::erase(subs_, s);
  }
  void close_all() {
    std::lock_guard lk(m_);
    closed_ = true;
    for (auto& s : subs_) close(*s);
  }

 private:
  static void close(Subscriber& s) {
    {
      std::lock_guard slk(s.m);
      s.closed = true;
    }
    s.cv.notify_all();
  }

  std::mutex m_;
  std::vector<std::shared_ptr<Subscriber>> subs_;  // oldest first
  bool closed_ = false;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoded once; nothing when a '%' is not followed by two hex digits.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// The page sends the key as the address gave it, percent-encoded (Z85 holds '%'): it is
// decoded exactly once, so the key encoded twice does not pass.
bool key_given(const std::string& key, std::string_view sent) {
  auto decoded = percent_decoded(sent);
  return decoded && key_matches(key, *decoded);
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

using Clock = std::chrono::steady_clock;

// A request head is a few hundred bytes from a browser; one this long is no page's.
constexpr std::size_t kMaxHeadBytes = std::size_t{64} * 1024;
// A chunk-size line, its extensions included: no client sends extensions of any length, and
// the HTTP library reads such a line into memory without a cap of its own.
constexpr std::size_t kMaxChunkLine = 1024;
// Threads that answer requests showing the key, the page's commands: each holds one while
// its command's task runs.
constexpr std::size_t kWorkers = 48;
// Threads that answer requests without the key (the page's files): whatever such requests
// hold, they hold none of the command threads.
constexpr std::size_t kPageWorkers = 8;
// An event stream looks this often whether its page has gone, and pings after kPingChecks
// quiet looks.
constexpr auto kStreamCheck = std::chrono::seconds(1);
constexpr int kPingChecks = 15;

// The threads that answer a request.
enum class Lane { Page, Command, Stream };

// One client connection, closed when its last holder lets it go. The front holds it while
// no request is coming or a request's head is still on its way; a worker holds it while it
// answers one request.
struct Connection {
  explicit Connection(int socket) : fd(socket) {}
  ~Connection() { ::close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd;
  const Clock::time_point opened = Clock::now();
  std::string in;  // read from the socket, from `at` on not yet consumed
  std::size_t at = 0;
  Clock::time_point since;  // when the wait began, or the request's first byte came
  bool started = false;     // a byte of the next request has come
  std::size_t served = 0;
  bool keyed = false;  // a request of it has shown the run's key: the page's own

  // How far the front has followed the head in `in`: each byte is looked at once.
  std::size_t scanned = 0;
  std::size_t line = 0;  // where the line being read starts; 0 while it is the request line
  std::size_t head = 0;  // the head's length, once it is whole

  // What the front read in the head of the request that is being answered.
  Lane lane = Lane::Page;
  std::string method, target;
  bool header_key = false;  // X-Tovik-Key holds the run's key
  bool query_key = false;   // so does the query's "key"
  bool body = false;        // a body is announced: a length above 0, or chunks
  bool chunked = false;     // the body comes in chunks

  [[nodiscard]] std::string_view unread() const { return std::string_view(in).substr(at); }
  // Drops what the answered request consumed; the rest is the start of the next one.
  void next_request() {
    in.erase(0, at);
    at = scanned = line = head = 0;
  }
};

// The connection whose request this thread answers.
thread_local Connection* t_connection = nullptr;

// Set by the answers given before a request's body was read: the connection closes after
// the answer, so the unread body is never taken for a request of its own.
thread_local bool t_close_after = false;

std::string_view status_text(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 501: return "Not Implemented";
    default: return "Error";
  }
}

void refuse_and_close(httplib::Response& res, int status) {
  res.status = status;
  res.set_header("Connection", "close");
  res.set_content(std::string(status_text(status)), "text/plain; charset=utf-8");
  t_close_after = true;
}

// The same refusal, sent by the front itself; the connection is then closed.
void refuse_now(const Connection& c, int status) {
  const std::string_view text = status_text(status);
  const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(text) +
                             "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                             std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
  // Nothing waits to go out before it on a connection whose request has just come.
  [[maybe_unused]] auto n = ::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Whether the client has closed its end (an event stream's page has gone).
bool peer_gone(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void socket_address(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_in addr{};
  socklen_t n = sizeof addr;
  auto* a = reinterpret_cast<sockaddr*>(&addr);
  if ((peer ? ::getpeername(fd, a, &n) : ::getsockname(fd, a, &n)) != 0 || addr.sin_family != AF_INET) return;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(addr.sin_port);
}

// Follows a chunked body as the HTTP library reads it, byte by byte, and says at the first
// byte that breaks its framing: a chunk-size line longer than kMaxChunkLine, a size that is
// not plain hex digits, a chunk not ended by CRLF, or anything but CRLF after the last chunk
// (the library takes no trailer fields). What it passes, the library reads the same way.
class ChunkFraming {
 public:
  bool take(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (state_ == State::Data) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - i));
        left_ -= n;
        i += n - 1;
        if (left_ == 0) expect_crlf(State::Size);
      } else if (!step(bytes[i])) {
        return false;
      }
    }
    return true;
  }

 private:
  enum class State { Size, Extension, SizeEnd, Data, Cr, Lf, Done };

  void expect_crlf(State then) {
    state_ = State::Cr;
    after_crlf_ = then;
  }

  bool step(char ch) {
    switch (state_) {
      case State::Size:
      case State::Extension:
        if (++line_ > kMaxChunkLine) return false;
        if (ch == '\r') {
          state_ = State::SizeEnd;
          return digits_ > 0;
        }
        if (state_ == State::Extension) return (static_cast<unsigned char>(ch) >= 0x20 || ch == '\t') && ch != 0x7F;
        if (int d = hex_digit(ch); d >= 0 && digits_ < 15) {
          left_ = left_ * 16 + static_cast<std::uint64_t>(d);
          ++digits_;
          return true;
        }
        state_ = State::Extension;
        return digits_ > 0 && (ch == ';' || ch == ' ' || ch == '\t');
      case State::SizeEnd:
        if (ch != '\n') return false;
        line_ = digits_ = 0;
        if (left_ > 0) {
          state_ = State::Data;
        } else {
          expect_crlf(State::Done);  // the last chunk, of size 0, is followed by CRLF alone
        }
        return true;
      case State::Cr:
        state_ = State::Lf;
        return ch == '\r';
      case State::Lf:
        state_ = after_crlf_;
        return ch == '\n';
      case State::Data:
      case State::Done:
        return true;  // what follows the body is the next request's
    }
    return false;
  }

  State state_ = State::Size;
  State after_crlf_ = State::Size;
  std::size_t line_ = 0;    // bytes of the chunk-size line so far
  std::size_t digits_ = 0;  // of its size
  std::uint64_t left_ = 0;  // the size read so far, then the chunk's bytes still to come
};

// A request as a worker reads it: first what the front has read ahead, then the socket, all
// of it (head and body) within one deadline, however the bytes are spread over time. A
// chunked body's framing is followed as it is read.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(Connection& c, Clock::time_point deadline, std::chrono::seconds write_limit)
      : c_(c), deadline_(deadline), write_limit_(write_limit) {}

  bool is_readable() const override { return !c_.unread().empty() || wait(POLLIN, until_deadline()); }
  bool is_writable() const override {
    return wait(POLLOUT, static_cast<int>(std::chrono::milliseconds(write_limit_).count()));
  }
  ssize_t read(char* ptr, size_t size) override {
    if (c_.unread().empty()) {
      if (!wait(POLLIN, until_deadline())) return -1;
      c_.in.resize(std::size_t{16} * 1024);
      c_.at = 0;
      ssize_t n = ::recv(c_.fd, c_.in.data(), c_.in.size(), 0);
      c_.in.resize(n > 0 ? static_cast<size_t>(n) : 0);
      if (n <= 0) return n;
    }
    size_t n = std::min(size, c_.unread().size());
    std::memcpy(ptr, c_.in.data() + c_.at, n);
    c_.at += n;
    // The head comes first, `c_.head` bytes of it; the body follows.
    const size_t of_head = passed_ < c_.head ? std::min(n, c_.head - passed_) : 0;
    passed_ += n;
    if (c_.chunked && !chunks_.take(std::string_view(ptr + of_head, n - of_head))) return -1;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { socket_address(c_.fd, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { socket_address(c_.fd, false, ip, port); }
  socket_t socket() const override { return c_.fd; }

 private:
  int until_deadline() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return static_cast<int>(std::max<std::int64_t>(left, 0));
  }
  bool wait(short events, int ms) const {
    pollfd p{c_.fd, events, 0};
    int n = 0;
    do {
      n = ::poll(&p, 1, ms);
    } while (n < 0 && errno == EINTR);
    return n > 0;  // a hang-up counts too: the read or write then says so
  }

  Connection& c_;
  Clock::time_point deadline_;
  std::chrono::seconds write_limit_;
  std::size_t passed_ = 0;  // bytes handed to the library
  ChunkFraming chunks_;
};

// The library's request reading, routing and answers, fed by the front below instead of its
// own accept loop, which gives every connection a thread from its first byte on.
class Routes : public httplib::Server {
 public:
  using httplib::Server::process_request;
  [[nodiscard]] socket_t listening() const { return svr_sock_; }
  // Event streams end once the library sees no listening socket.
  void forget_listening() { svr_sock_ = INVALID_SOCKET; }
  [[nodiscard]] std::size_t requests_per_connection() const { return keep_alive_max_count_; }
  [[nodiscard]] std::chrono::seconds idle_limit() const { return std::chrono::seconds(keep_alive_timeout_sec_); }
  [[nodiscard]] std::chrono::seconds write_limit() const { return std::chrono::seconds(write_timeout_sec_); }
};

// The command a POST names, or nothing when the request is no command.
std::string_view command_path(const httplib::Request& req) {
  constexpr std::string_view prefix = "/api/invoke/";
  if (req.method != "POST" || !req.path.starts_with(prefix)) return {};
  std::string_view name = std::string_view(req.path).substr(prefix.size());
  return name.find('/') == std::string_view::npos ? name : std::string_view();
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_token(std::string_view s) {
  constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::ranges::all_of(s, [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           marks.find(c) != std::string_view::npos;
  });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, ascii_lower, ascii_lower);
}

// A request line of HTTP/1.1 or 1.0: a token method, a target and the version, one space
// apart. Nothing for any other, HTTP/0.9's two parts among them.
std::optional<std::pair<std::string_view, std::string_view>> request_line(std::string_view line) {
  const size_t a = line.find(' ');
  const size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const std::string_view method = line.substr(0, a), target = line.substr(a + 1, b - a - 1);
  const std::string_view version = line.substr(b + 1);
  if (!is_token(method) || target.empty() || target.find('\t') != std::string_view::npos ||
      (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return std::nullopt;
  }
  return std::pair{method, target};
}

// A request head as it was sent, before the library decodes anything of it.
struct RawHead {
  std::string_view method, target;
  std::vector<std::pair<std::string_view, std::string_view>> fields;  // name, value

  // The values of the fields named `name`, in any letter case.
  [[nodiscard]] std::vector<std::string_view> values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : fields) {
      if (same_name(n, name)) out.push_back(v);
    }
    return out;
  }
};

// Reads a head (through its blank line) strictly: CRLF line ends, no control bytes, a
// request line of three parts, "name: value" fields with token names. A head that passes
// reads the same to the library; nothing for any other.
std::optional<RawHead> read_head(std::string_view head) {
  RawHead h;
  bool first = true;
  for (size_t at = 0;;) {
    const size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    if (std::ranges::any_of(line, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; })) {
      return std::nullopt;
    }
    if (first) {
      first = false;
      auto parts = request_line(line);
      if (!parts) return std::nullopt;
      std::tie(h.method, h.target) = *parts;
    } else if (line.empty()) {
      return at == head.size() ? std::optional<RawHead>(std::move(h)) : std::nullopt;
    } else {
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return std::nullopt;
      h.fields.emplace_back(line.substr(0, colon), trim_blanks(line.substr(colon + 1)));
    }
  }
}

// The value of the query's one `name`, as sent; nothing when there is none or more than one.
std::optional<std::string_view> query_value(std::string_view target, std::string_view name) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::optional<std::string_view> found;
  std::string_view query = target.substr(q + 1);
  for (size_t at = 0; at <= query.size();) {
    const size_t end = std::min(query.find('&', at), query.size());
    const std::string_view part = query.substr(at, end - at);
    if (part.starts_with(name) && part.size() > name.size() && part[name.size()] == '=') {
      if (found) return std::nullopt;
      found = part.substr(name.size() + 1);
    }
    at = end + 1;
  }
  return found;
}

bool whole_number(std::string_view text, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// Why a body framed by these Transfer-Encoding fields is refused, or 0: only "chunked"
// alone is taken. Another coding is one this server does not implement (501); a list whose
// last coding is not "chunked", that names it twice or holds an empty item gives the body no
// sure end (400).
int refused_codings(const std::vector<std::string_view>& fields) {
  std::vector<std::string_view> codings;
  for (std::string_view field : fields) {
    for (size_t at = 0;;) {
      const size_t end = std::min(field.find(',', at), field.size());
      codings.push_back(trim_blanks(field.substr(at, end - at)));
      if (end == field.size()) break;
      at = end + 1;
    }
  }
  const auto chunked = std::ranges::count_if(codings, [](std::string_view c) { return same_name(c, "chunked"); });
  if (std::ranges::any_of(codings, &std::string_view::empty) || chunked != 1 || !same_name(codings.back(), "chunked")) {
    return 400;
  }
  return codings.size() == 1 ? 0 : 501;
}

}  // namespace

struct BrowserServer::Impl {
  App& app;
  Routes routes;
  std::shared_ptr<StreamSink> sink = std::make_shared<StreamSink>();
  int port = 0;
  std::atomic<std::int64_t> request_limit_ms{5000};
  std::thread thread;
  std::mutex sync_mutex;

  // The front: one thread accepts connections and holds them while they are idle or their
  // request's head is still coming, and judges each head when it is whole. Workers take
  // only requests whose head is whole, in lanes of their own: requests without the key
  // never take a thread that the page's commands need, nor event streams.
  int wake = -1;
  int listen_fd = -1;
  std::unique_ptr<httplib::ThreadPool> workers, page_workers, stream_workers;
  std::mutex m;
  bool stopping = false;
  bool front_running = false;
  std::vector<std::shared_ptr<Connection>> returned;  // kept alive after an answer, for the front
  std::set<Connection*> busy;                         // with a worker
  std::size_t pages_answering = 0;                    // requests with the page workers

  explicit Impl(App& a) : app(a) {}
  ~Impl() {
    if (wake >= 0) ::close(wake);
  }

  // Judges a request from its head as it was sent, before the library decodes any of it:
  // the refusal to send at once, or 0 and the lane that answers it.
  int judge(Connection& c, std::string_view head) const {
    auto h = read_head(head);
    if (!h) return 400;
    // No route takes another method; one the library does not know it would answer itself,
    // then read the rest of the head as a request of its own.
    if (h->method != "GET" && h->method != "HEAD" && h->method != "POST") return 501;
    const auto hosts = h->values("Host");
    const std::string p = ":" + std::to_string(port);
    if (hosts.size() != 1 || (hosts[0] != "127.0.0.1" + p && hosts[0] != "localhost" + p)) return 403;
    // A page of any other site must not reach the back end, even with the key.
    const auto origins = h->values("Origin");
    if (origins.size() > 1 || (origins.size() == 1 && origins[0] != "http://" + std::string(hosts[0]))) return 403;
    const auto lengths = h->values("Content-Length");
    std::uint64_t length = 0;
    if (lengths.size() > 1 || (lengths.size() == 1 && !whole_number(lengths[0], length))) return 400;
    const auto codings = h->values("Transfer-Encoding");
    const bool chunks = !codings.empty();
    if (chunks) {
      if (int status = refused_codings(codings); status != 0) return status;
      // Which of the two framings the sender meant is not known.
      if (!lengths.empty()) return 400;
    }
    // Read until the client closed, such a body would have no end and no cap.
    if (lengths.empty() && !chunks && h->method == "POST") return 411;

    const auto keys = h->values("X-Tovik-Key");
    const auto query_key = query_value(h->target, "key");
    c.method = h->method;
    c.target = h->target;
    c.header_key = keys.size() == 1 && key_given(app.key, keys[0]);
    c.query_key = query_key && key_given(app.key, *query_key);
    c.body = chunks || length > 0;
    c.chunked = chunks;
    const std::string_view path = h->target.substr(0, h->target.find('?'));
    if (!c.header_key && !c.query_key) {
      if (path.starts_with("/api/")) return 403;
      if (c.body) return 413;  // only a command takes a body
      c.lane = Lane::Page;
      return 0;
    }
    c.keyed = true;
    if (length > kMaxBodyBytes) return 413;
    c.lane = path == "/api/events" && h->method == "GET" ? Lane::Stream : Lane::Command;
    return 0;
  }

  // The refusal of a request as the library has read it, or 0: the path it decoded decides
  // the route, the head as the front read it decides the rest.
  int verdict(const httplib::Request& req) const {
    const Connection* c = t_connection;
    if (!c || req.method != c->method || req.target != c->target) return 400;
    const bool events = req.path == "/api/events";
    if (req.path.starts_with("/api/") && !(events ? c->query_key : c->header_key)) return 403;
    if (events != (c->lane == Lane::Stream)) return 400;
    // A chunked or compressed command body grows past the cap only as it is read: its
    // reader counts it.
    if (c->body && command_path(req).empty()) return 413;
    return 0;
  }

  // Answers a refused request from its head alone, before any of its body is read.
  bool refused(const httplib::Request& req, httplib::Response& res) const {
    const int status = verdict(req);
    if (status != 0) refuse_and_close(res, status);
    return status != 0;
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

  void invoke(const httplib::Request& req, const httplib::ContentReader& read, httplib::Response& res) {
    std::string body;
    bool too_large = false;
    bool whole = read([&](const char* data, size_t n) {
      too_large = body.size() + n > kMaxBodyBytes;
      if (!too_large) body.append(data, n);
      return !too_large;
    });
    if (!whole) {
      // A chunked or compressed body grows past the cap only as it is read.
      return refuse_and_close(res, too_large ? 413 : 400);
    }
    std::string name = req.matches[1];
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    auto respond = [promise](Reply r) { promise->set_value(std::move(r)); };
    if (Dispatcher::is_synchronous(name) || name.starts_with("shell_")) {
      // The window runs these one at a time on its main thread; so does browser mode.
      std::lock_guard lk(sync_mutex);
      handle_call(app, nullptr, name, body, respond);
    } else {
      handle_call(app, nullptr, name, body, respond);
    }
    Reply reply = future.get();
    res.status = reply.ok ? 200 : 400;
    res.set_header("Cache-Control", "no-store");
    // Not compressed: on loopback gzip costs more time than the bytes save (the library
    // compresses only the bare "application/json").
    res.set_content(std::move(reply.json), "application/json; charset=utf-8");
  }

  void events(httplib::Response& res) {
    auto sub = sink->subscribe();
    auto s = sink;
    const int fd = t_connection ? t_connection->fd : -1;
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub, fd, first = true](size_t, httplib::DataSink& out) mutable {
          if (first) {
            // Tells the page (and tests) that the stream is open before any event.
            first = false;
            std::string hello = ": open\n\n";
            return out.write(hello.data(), hello.size());
          }
          std::unique_lock lk(sub->m);
          // A page that has gone is let go within a look, not at the next ping.
          for (int quiet = 1; !sub->cv.wait_for(lk, kStreamCheck, [&] { return sub->closed || !sub->frames.empty(); });
               ++quiet) {
            if (peer_gone(fd)) return false;
            if (quiet == kPingChecks) {
              lk.unlock();
              std::string ping = ": ping\n\n";
              return out.write(ping.data(), ping.size());
            }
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

  void wake_front() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }

  // A worker answers one request, then hands a kept-alive connection back to the front.
  void answer(const std::shared_ptr<Connection>& c) {
    bool keep = false;
    bool go = false;
    {
      std::lock_guard lk(m);
      go = !stopping;
      if (go) busy.insert(c.get());
    }
    if (go) {
      auto deadline = c->since + std::chrono::milliseconds(request_limit_ms.load());
      ConnectionStream stream(*c, deadline, routes.write_limit());
      bool last = ++c->served >= routes.requests_per_connection();
      bool closed = false;
      // The library answers a head it cannot take in (a target or a field longer than it
      // reads) before it asks this, and would then read the rest of the head as a request.
      bool taken_in = false;
      t_close_after = false;
      t_connection = c.get();
      bool ok = routes.process_request(stream, last, closed, [&](httplib::Request&) { taken_in = true; });
      t_connection = nullptr;
      keep = ok && taken_in && !closed && !last && !t_close_after;
      c->next_request();
    }
    {
      std::lock_guard lk(m);
      busy.erase(c.get());
      if (c->lane == Lane::Page) --pages_answering;
      if (keep && !stopping) returned.push_back(c);
    }
    wake_front();
  }

  [[nodiscard]] Clock::time_point deadline_of(const Connection& c) const {
    if (c.started) return c.since + std::chrono::milliseconds(request_limit_ms.load());
    return c.since + routes.idle_limit();
  }

  // Where a request stands: it waits for more, its head is whole and a worker may take it,
  // its head is no HTTP/1.x head (answered 400), or the connection is to be dropped.
  enum class Read { Waiting, Whole, Bad, Drop };

  // Follows the head through the bytes not yet looked at. A line end other than CRLF, or a
  // request line that is not HTTP/1.x, shows at once; waiting would never see a blank line.
  static Read scan_head(Connection& c) {
    const std::string_view in = c.in;
    for (; c.scanned < in.size(); ++c.scanned) {
      const size_t i = c.scanned;
      const bool after_cr = i > 0 && in[i - 1] == '\r';
      if (in[i] != '\n') {
        if (after_cr) return Read::Bad;
        continue;
      }
      if (!after_cr) return Read::Bad;
      if (c.line == 0 && !request_line(in.substr(0, i - 1))) return Read::Bad;
      if (c.line != 0 && c.line == i - 1) {
        c.head = i + 1;
        return c.head - 4 < kMaxHeadBytes ? Read::Whole : Read::Drop;
      }
      c.line = i + 1;
    }
    return in.size() > kMaxHeadBytes ? Read::Drop : Read::Waiting;
  }

  // Reads what has come.
  static Read read_ahead(Connection& c, Clock::time_point now) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return Read::Drop;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Read::Waiting : Read::Drop;
      if (!c.started) {
        c.started = true;
        c.since = now;
      }
      c.in.append(buf, static_cast<size_t>(n));
      if (Read r = scan_head(c); r != Read::Waiting) return r;
    }
  }

  void run_front() {
    {
      std::lock_guard lk(m);
      if (stopping || listen_fd < 0) return;
      front_running = true;
    }
    workers = std::make_unique<httplib::ThreadPool>(kWorkers);
    page_workers = std::make_unique<httplib::ThreadPool>(kPageWorkers);
    // One more than the streams kept: a new stream takes it and closes the oldest.
    stream_workers = std::make_unique<httplib::ThreadPool>(kMaxEventStreams + 1);
    std::vector<std::shared_ptr<Connection>> waiting, still;
    std::deque<std::shared_ptr<Connection>> pages;  // whole heads without the key, for the page workers
    std::vector<pollfd> fds;
    Clock::time_point accept_again{};

    // A request whose head has come in whole: refused at once, or handed to its lane.
    auto take = [&](std::shared_ptr<Connection> c) {
      if (int status = judge(*c, std::string_view(c->in).substr(0, c->head)); status != 0) {
        return refuse_now(*c, status);
      }
      if (c->lane == Lane::Page) return pages.push_back(std::move(c));
      auto& lane = c->lane == Lane::Stream ? stream_workers : workers;
      lane->enqueue([this, c] { answer(c); });
    };
    // Acts on where a connection's request stands: true while it waits for more.
    auto settle = [&](std::shared_ptr<Connection>& c, Read r) {
      if (r == Read::Whole) take(std::move(c));
      if (r == Read::Bad) refuse_now(*c, 400);
      return r == Read::Waiting;
    };
    // Connections that have not shown the key, held here: past kMaxUnkeyedConnections the
    // surplus goes. First those that have sent nothing, the longest-waiting first, then those
    // still sending a head, the oldest first, and whole heads waiting for a page worker last.
    // One that came in this round and has sent nothing yet goes just before those: the page
    // sends each request whole as soon as it has connected, yet may be a moment behind.
    auto hold_to_cap = [&](Clock::time_point now) {
      std::vector<Connection*> held;
      for (const auto& c : waiting) {
        if (!c->keyed) held.push_back(c.get());
      }
      if (held.size() + pages.size() <= kMaxUnkeyedConnections) return;
      size_t surplus = held.size() + pages.size() - kMaxUnkeyedConnections;
      const size_t idle = std::min(surplus, held.size());
      std::ranges::partial_sort(held, held.begin() + static_cast<std::ptrdiff_t>(idle), {}, [now](const Connection* c) {
        const int order = c->started ? 1 : c->since < now ? 0 : 2;
        return std::tuple{order, c->started ? c->opened : c->since, c->opened};
      });
      const std::set<Connection*> going(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(idle));
      std::erase_if(waiting, [&](const auto& c) { return going.contains(c.get()); });
      for (surplus -= idle; surplus > 0; --surplus) {
        pages.erase(std::ranges::min_element(pages, {}, [](const auto& c) { return c->opened; }));
      }
    };
    for (;;) {
      auto now = Clock::now();
      bool accepting = now >= accept_again;
      auto next = accepting ? Clock::time_point::max() : accept_again;
      fds.assign({{wake, POLLIN, 0}, {accepting ? listen_fd : -1, POLLIN, 0}});
      for (const auto& c : waiting) {
        fds.push_back({c->fd, POLLIN, 0});
        next = std::min(next, deadline_of(*c));
      }
      int ms = -1;
      if (next != Clock::time_point::max()) {
        ms = static_cast<int>(
            std::clamp<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 0, 60'000));
      }
      if (::poll(fds.data(), fds.size(), ms) < 0 && errno != EINTR) break;
      now = Clock::now();

      still.clear();
      for (size_t i = 0; i < waiting.size(); ++i) {
        auto& c = waiting[i];
        Read r = fds[i + 2].revents ? read_ahead(*c, now) : Read::Waiting;
        if (r == Read::Waiting && now >= deadline_of(*c)) r = Read::Drop;
        if (settle(c, r)) still.push_back(std::move(c));
      }
      waiting.swap(still);
      still.clear();  // what was dropped closes now

      if (fds[0].revents) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(wake, &count, sizeof count);
        std::vector<std::shared_ptr<Connection>> back;
        {
          std::lock_guard lk(m);
          if (stopping) break;
          back.swap(returned);
        }
        for (auto& c : back) {
          c->since = now;
          c->started = !c->in.empty();
          // A client may send its next request before the answer to the last one.
          if (settle(c, scan_head(*c))) waiting.push_back(std::move(c));
        }
      }

      std::vector<std::shared_ptr<Connection>> fresh;
      while (accepting && fds[1].revents) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          // Out of descriptors: the waiting connection stays queued; try again shortly
          // instead of spinning on it.
          if (errno != EAGAIN && errno != EWOULDBLOCK) accept_again = now + std::chrono::milliseconds(100);
          break;
        }
        // An answer goes out as headers, then body; with Nagle's algorithm the body would
        // wait for the browser's delayed acknowledgement on every kept-alive call.
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        auto c = std::make_shared<Connection>(fd);
        c->since = now;
        fresh.push_back(std::move(c));
      }
      // Read once all are accepted, so a head on its way has had the longest to come: the cap
      // then counts a page's request as what it is.
      for (auto& c : fresh) {
        if (settle(c, read_ahead(*c, now))) waiting.push_back(std::move(c));
      }
      hold_to_cap(now);

      std::lock_guard lk(m);
      for (; !pages.empty() && pages_answering < kPageWorkers; pages.pop_front()) {
        ++pages_answering;
        page_workers->enqueue([this, c = pages.front()] { answer(c); });
      }
    }
    waiting.clear();
    pages.clear();
    for (auto* pool : {&workers, &page_workers, &stream_workers}) {
      (*pool)->shutdown();
      pool->reset();
    }
    std::lock_guard lk(m);
    returned.clear();
    ::close(listen_fd);
    listen_fd = -1;
    front_running = false;
  }
};

BrowserServer::BrowserServer(App& app) : impl_(std::make_unique<Impl>(app)) {
  auto& svr = impl_->routes;
  Impl* self = impl_.get();
  svr.set_payload_max_length(kMaxBodyBytes);
  // Refusals come from the head alone, before the body is read, and before a client that
  // asks whether to send its body is told to go on.
  svr.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    return self->refused(req, res) ? httplib::Server::HandlerResponse::Handled
                                   : httplib::Server::HandlerResponse::Unhandled;
  });
  svr.set_expect_100_continue_handler([self](const httplib::Request& req, httplib::Response& res) {
    return self->refused(req, res) ? res.status : 100;
  });
  svr.Post(R"(/api/invoke/([^/]+))", [self](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& read) { self->invoke(req, read, res); });
  svr.Get("/api/events", [self](const httplib::Request&, httplib::Response& res) { self->events(res); });
  svr.Get(R"(/api/.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  svr.Get(R"(/.*)", [self](const httplib::Request& req, httplib::Response& res) { self->serve_asset(req, res); });
}

BrowserServer::~BrowserServer() { stop(); }

std::shared_ptr<EventSink> BrowserServer::events() const { return impl_->sink; }

Result<int> BrowserServer::bind(int port) {
  impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wake < 0) return fail(AppError::msg(fill(kCannotListen, {std::to_string(port), std::strerror(errno)})));
  // The port is this program's alone: with the library's default (SO_REUSEPORT) a second copy
  // could listen on it too and take half of the requests, refusing their key.
  impl_->routes.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  int bound = port == 0                                       ? impl_->routes.bind_to_any_port("127.0.0.1")
              : impl_->routes.bind_to_port("127.0.0.1", port) ? port
                                                              : -1;
  if (bound <= 0) {
    return fail(AppError::msg(fill(kCannotListen, {std::to_string(port), why_not_bound(port)})));
  }
  impl_->port = bound;
  impl_->listen_fd = impl_->routes.listening();
  // Every connection takes a descriptor: the program may have as many as the system lets
  // it, so connections held for the page never leave a command without one.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // The front accepts without blocking, and a burst of connections waits in the system's
  // queue rather than being refused (the library listens with a queue of 5).
  ::fcntl(impl_->listen_fd, F_SETFL, ::fcntl(impl_->listen_fd, F_GETFL) | O_NONBLOCK);
  ::listen(impl_->listen_fd, SOMAXCONN);
  return bound;
}

void BrowserServer::start() {
  impl_->thread = std::thread([this] { impl_->run_front(); });
}

void BrowserServer::listen() { impl_->run_front(); }

void BrowserServer::stop() {
  {
    std::lock_guard lk(impl_->m);
    impl_->stopping = true;
    // Workers reading a request or writing an answer stop at once.
    for (auto* c : impl_->busy) ::shutdown(c->fd, SHUT_RDWR);
  }
  impl_->routes.forget_listening();
  impl_->sink->close_all();
  impl_->wake_front();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::lock_guard lk(impl_->m);
  if (!impl_->front_running && impl_->listen_fd >= 0) {
    ::close(impl_->listen_fd);
    impl_->listen_fd = -1;
  }
}

void BrowserServer::set_request_time_limit(std::chrono::milliseconds limit) { impl_->request_limit_ms = limit.count(); }

std::string BrowserServer::address() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/#key=" + percent_encode(impl_->app.key);
}

}  // namespace tovik
