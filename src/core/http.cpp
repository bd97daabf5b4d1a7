/*
 * Runs HTTP requests over libcurl and hands the response to callbacks as it arrives. `create` sets
 * up a client with one share handle, and each `stream` call makes its own easy handle on it, so
 * connections, DNS answers and TLS sessions can be reused between requests. During a transfer
 * `on_header` collects the current head, `on_body` passes the head on once and then the pieces,
 * and `StallWatch` may end it. `stream` then turns what the callbacks noted into a head or an
 * error; `send` does the same with the body gathered into one string.
 */
#include "core/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <mutex>

namespace tovik {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Only `name` is lowered here, so the stored names must be lower case already, as `on_header`
  // makes them. Of repeated headers the first one wins.
  for (auto& [k, v] : headers) {
    if (k == lower) return v;
  }
  return std::nullopt;
}

std::optional<uint64_t> HttpResponse::content_length() const {
  auto v = header("content-length");
  if (!v || v->empty()) return std::nullopt;
  uint64_t n = 0;
  auto r = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole value must be digits that fit 64 bits: "120" gives 120, while "12a", "-1" or an
  // overflowing number counts as no length at all.
  if (r.ec != std::errc() || r.ptr != v->data() + v->size()) return std::nullopt;
  return n;
}

bool is_bearer_token(std::string_view token) {
  // Takes 0x21 to 0x7e only, so a space, a control character or a non-ASCII byte refuses the
  // token. Where char is signed, bytes from 0x80 up are negative and fail the first test.
  return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data; libcurl names the kind in its lock and unlock calls,
  // and it is the index here.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<size_t>(data)].unlock();
  }
};

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {}

HttpClient::~HttpClient() {
  if (shared_ && shared_->share) curl_share_cleanup(shared_->share);
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpOptions options) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // A line break in the user agent would end that header and begin another, so it is refused
  // before a client exists.
  if (options.user_agent.find_first_of("\r\n") != std::string::npos) {
    return fail(AppError::http("invalid user agent: not a valid header value"));
  }
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(options)));
  CURLSH* sh = curl_share_init();
  if (!sh) return fail(AppError::http("cannot build the HTTP client"));
  // Stored before the options are set, so that the client's destructor releases it from here on.
  client->shared_->share = sh;
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  // The callbacks get this pointer back as `self`. It stays valid as long as the client, because
  // `Shared` lives on the heap and not inside the client.
  curl_share_setopt(sh, CURLSHOPT_USERDATA, client->shared_.get());
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return client;
}

namespace {

// Gives a transfer up when no byte has moved either way for `limit`. libcurl's own
// low-speed check averages over several seconds, so a burst before a stall would hide it.
// Beside it a floor: each window of `limit` must move `floor` bytes. A window that ends under
// it is judged when the next byte moves, so a silence that goes on stays a plain stall.
// libcurl calls it about once a second even while nothing moves, so it also ends a transfer
// soon after the program stops.
struct StallWatch {
  using Clock = std::chrono::steady_clock;
  const std::atomic<bool>* stopped = nullptr;
  Clock::duration limit{};  // zero: no stall or floor check
  curl_off_t floor = 0;
  Clock::time_point last_move = Clock::now();
  Clock::time_point window_start = last_move;
  curl_off_t last_down = 0, last_up = 0, window_base = 0;
  bool under_floor = false;
  // `on_progress` can only tell libcurl to abort; the reason is kept here for `stream` to word the
  // error.
  enum class Cause { None, Silence, Trickle, Stopped } cause = Cause::None;

  static int on_progress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* w = static_cast<StallWatch*>(self);
    if (w->stopped && w->stopped->load()) {
      w->cause = Cause::Stopped;
      return 1;
    }
    // The stop flag is looked at before this, so a transfer with its stall check turned off can
    // still be ended by `stop_transfers`.
    if (w->limit == Clock::duration::zero()) return 0;
    const auto now = Clock::now();
    if (down != w->last_down || up != w->last_up) {
      if (w->under_floor) {
        w->cause = Cause::Trickle;
        return 1;  // aborts the transfer
      }
      w->last_down = down;
      w->last_up = up;
      w->last_move = now;
    } else if (now - w->last_move >= w->limit) {
      w->cause = Cause::Silence;
      return 1;
    }
    if (!w->under_floor && now - w->window_start >= w->limit) {
      // Bytes of both directions count. With a limit of 30 seconds and a floor of 3000, 2000 bytes
      // moved set the mark and the next byte ends the transfer as a trickle; 3000 or more start a
      // new window from the present total.
      const curl_off_t moved = w->last_down + w->last_up - w->window_base;
      if (moved < w->floor) {
        w->under_floor = true;
      } else {
        w->window_start = now;
        w->window_base = w->last_down + w->last_up;
      }
    }
    return 0;
  }
};

constexpr const char* kCutShort = "cut short: the program is closing";

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::string lower(const char* s) {
  std::string out(s ? s : "");
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The origin of `url`, resolved against `base` when it is relative; nothing when it does not parse.
std::optional<Origin> origin_of(const char* url, const char* base = nullptr) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Origin> out;
  // Setting a second URL on a handle that already holds one resolves it against the first, which
  // is how a relative `url` gets the scheme and host of `base`.
  if ((!base || curl_url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK) &&
      curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = Origin{lower(scheme), lower(host), port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

struct Transfer {
  const HttpClient::HeadFn* on_head = nullptr;
  const HttpClient::DataFn* on_data = nullptr;
  CURL* easy = nullptr;
  HttpResponse head;
  bool head_sent = false;
  bool stopped = false;  // a callback declined to go on: not an error
  // A request with a body: its origin, which a redirect must not leave.
  std::optional<Origin> body_origin;
  long status = 0;  // of the response whose head is coming in
  bool redirect_refused = false;

  // Whether the redirect in the head just read (if any) stays within `body_origin`.
  bool redirect_stays() const {
    if (!body_origin || status < 300 || status > 399) return true;
    auto location = head.header("location");
    if (!location) return true;  // nothing to follow
    char* current = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
    return origin_of(location->c_str(), current) == body_origin;
  }

  bool send_head() {
    // Runs from the first body piece and again at the end of `stream`, but `on_head` is called
    // just once. libcurl passes on no body of a redirect it follows, so the head seen here is the
    // final one.
    if (head_sent) return !stopped;
    head_sent = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    head.status = status;
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    if (url) head.url = url;
    if (*on_head && !(*on_head)(head)) stopped = true;
    return !stopped;
  }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->head.headers.clear();  // a new response after a redirect or a 100 Continue
    t->status = 0;
    if (auto space = line.find(' '); space != std::string_view::npos) {
      // The three characters after the first space: "HTTP/1.1 302 Found" gives 302. Without digits
      // there the status stays 0, which `redirect_stays` does not take for a redirect.
      std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t->status);
    }
  } else if (line == "\r\n" || line == "\n") {  // the end of a head
    if (!t->redirect_stays()) {
      t->redirect_refused = true;
      return 0;  // ends the transfer here, with this head as the answer
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    t->head.headers.emplace_back(std::move(name), std::string(value));
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->send_head()) return 0;
  // Any return other than the piece's size makes libcurl fail the transfer; `stopped` lets
  // `stream` tell this wanted end from a real failure.
  if (*t->on_data && !(*t->on_data)(std::string_view(data, size * n))) {
    t->stopped = true;
    return 0;
  }
  return size * n;
}

// Owns what one request hands to libcurl. The lists and the form are held there by pointer, not
// copied, so they must live until the transfer is over; the destructor also covers the early
// returns of `stream`.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  curl_mime* mime = nullptr;
  ~Easy() {
    if (mime) curl_mime_free(mime);
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

void HttpClient::stop_transfers() {
  if (options_.stopped) options_.stopped->store(true);
}

// `on_head` and `on_data` run on the calling thread before this returns. An error may come after
// pieces were already delivered, so a caller must be ready to drop a partial body.
Result<HttpResponse> HttpClient::stream(const HttpRequest& req, const HeadFn& on_head, const DataFn& on_data) {
  if (req.https_only && !req.url.starts_with("https://")) {
    return fail(AppError::http("refusing a non-https address: " + clipped(req.url)));
  }
  Easy e;
  if (!e.h) return fail(AppError::http("cannot start a request"));
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.on_head = &on_head;
  t.on_data = &on_data;
  t.easy = e.h;
  // An address that does not parse gets an origin no redirect matches; libcurl refuses it anyway.
  if (req.body || !req.multipart.empty()) t.body_origin = origin_of(req.url.c_str()).value_or(Origin{});

  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e.h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e.h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e.h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e.h, CURLOPT_MAXREDIRS, options_.max_redirects);
  // Keeps libcurl from using signals for its timeouts, which a program with several threads needs.
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  // The check at the top sees only the first address; these two options hold the redirects to
  // https as well.
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, req.https_only ? "https" : "http,https");
  curl_easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, req.https_only ? "https" : "http,https");
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(e.h, CURLOPT_CAINFO, options_.ca_file.c_str());
  for (auto& c : options_.connect_to) e.connect_to = curl_slist_append(e.connect_to, c.c_str());
  if (e.connect_to) curl_easy_setopt(e.h, CURLOPT_CONNECT_TO, e.connect_to);
  // libcurl unpacks the body itself, so `on_data` gets the plain bytes, while a content-length
  // header still counts the packed ones.
  if (req.accept_gzip) curl_easy_setopt(e.h, CURLOPT_ACCEPT_ENCODING, "gzip");
  const std::chrono::seconds stall = req.stall_timeout.value_or(options_.stall_timeout);
  StallWatch watch;
  watch.stopped = options_.stopped.get();
  if (stall.count() > 0) {
    watch.limit = stall;
    // The floor is for a whole window: 100 bytes per second with a stall time of 30 seconds makes
    // 3000 bytes. Without a positive stall time neither check runs.
    watch.floor = static_cast<curl_off_t>(options_.min_bytes_per_second * static_cast<uint64_t>(stall.count()));
  }
  curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, &StallWatch::on_progress);
  curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &watch);
  // libcurl calls the progress function only with this set to 0; without it neither stalls nor the
  // stop flag would be noticed.
  curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
  for (auto& [k, v] : req.headers) e.headers = curl_slist_append(e.headers, (k + ": " + v).c_str());
  if (req.bearer) {
    // A CR or LF would end the header early and start another; the token is not repeated.
    if (!is_bearer_token(*req.bearer)) return fail(AppError::http("invalid bearer token"));
    // libcurl's own bearer scheme: never sent to another host, port or scheme after a redirect.
    curl_easy_setopt(e.h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
    curl_easy_setopt(e.h, CURLOPT_XOAUTH2_BEARER, req.bearer->c_str());
  }
  // An upload goes out at once instead of waiting up to a second for "100 Continue".
  if (req.body || !req.multipart.empty()) e.headers = curl_slist_append(e.headers, "Expect:");
  if (!req.multipart.empty()) {
    e.mime = curl_mime_init(e.h);
    for (auto& p : req.multipart) {
      curl_mimepart* part = curl_mime_addpart(e.mime);
      curl_mime_name(part, p.name.c_str());
      curl_mime_data(part, p.data.data(), p.data.size());
      if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
    }
    curl_easy_setopt(e.h, CURLOPT_MIMEPOST, e.mime);
  } else if (req.body) {
    // libcurl keeps this pointer without a copy, so `req` must stay unchanged until the transfer
    // ends. The size is given apart, so a body may hold zero bytes.
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }
  if (req.method == "GET" && !req.body && req.multipart.empty()) {
    curl_easy_setopt(e.h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e.h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "POST") {
    // Changes only the verb: a PUT with a body keeps the upload set up above.
    curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (e.headers) curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(e.h);
  // Looked at before `rc`, because a callback that returns 0 makes libcurl report an error. The
  // refused redirect's own head is the answer, with its 3xx status.
  if (t.redirect_refused) {
    t.send_head();
    return t.head;
  }
  if (t.stopped) return t.head;
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    const std::string seconds = std::to_string(stall.count());
    // An abort from `on_progress` has only a general libcurl text, so the noted cause replaces it.
    if (watch.cause == StallWatch::Cause::Silence) text = "no data received for " + seconds + " seconds";
    if (watch.cause == StallWatch::Cause::Trickle) {
      text = "less than " + std::to_string(options_.min_bytes_per_second) + " bytes per second moved over " + seconds +
             " seconds";
    }
    if (watch.cause == StallWatch::Cause::Stopped) text = kCutShort;
    return fail(AppError::http("error sending request for url (" + clipped(req.url) + "): " + text));
  }
  // Without a body, as for HEAD or a 204, `on_body` never ran and the head is passed on only here.
  t.send_head();
  return t.head;
}

Result<HttpResult> HttpClient::send(const HttpRequest& req) {
  HttpResult out;
  auto r = stream(req, nullptr, [&](std::string_view piece) {
    out.body.append(piece);
    return true;
  });
  if (!r) return fail(r.error());
  // Assigns the head part alone, so the body gathered in `out` stays.
  static_cast<HttpResponse&>(out) = std::move(*r);
  return out;
}

}  // namespace tovik
