// The HTTP client on libcurl: TLS always verified, one shared connection pool, streaming
// bodies. One instance is shared by every command (thread-safe); the self-updater makes
// its own with the same options.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tovik {

struct HttpOptions {
  std::string user_agent = "Tovik/0.2.3";
  std::chrono::seconds connect_timeout{15};
  long max_redirects = 10;
  // A transfer that moves no byte for this long is given up: a stalled server never holds a
  // download (and the profile lock around it) for ever. There is no overall limit.
  std::chrono::seconds stall_timeout{60};
  // Nor does a trickle: a transfer that moves fewer bytes than this a second on average over a
  // window of `stall_timeout` is given up as well.
  uint64_t min_bytes_per_second = 1024;
  // Only tests fill these: libcurl CONNECT_TO entries ("host:port:addr:port") that send the
  // real host names to a loopback server, and a CA file that server's certificate chains to.
  std::vector<std::string> connect_to;
  std::string ca_file;
  // Raised when the program stops (`HttpClient::stop_transfers`). Copies of these options share
  // it, so the self-updater's own client stops with the shared one.
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
};

struct MultipartPart {
  std::string name;
  std::string data;
  std::string filename;      // empty: a plain field
  std::string content_type;  // empty: none
};

// A text that may stand in an Authorization header: visible ASCII only, not empty.
[[nodiscard]] bool is_bearer_token(std::string_view token);

// A request with a body (or multipart parts) follows a redirect only within its own origin
// (scheme, host and port): a redirect elsewhere is not followed, and its head is the answer.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as is; set a Content-Type header with it
  std::vector<MultipartPart> multipart;  // non-empty: a multipart/form-data body
  std::optional<std::string> bearer;  // must pass is_bearer_token; kept from other hosts on redirects
  bool accept_gzip = false;            // ask for a compressed transfer, hand out decoded bytes
  bool https_only = false;             // refuse any non-https address, redirects included
  std::optional<std::chrono::seconds> stall_timeout;  // nothing: the client's; 0: never (no floor either)
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string url;  // after redirects
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The announced length when Content-Length is a plain unsigned number.
  [[nodiscard]] std::optional<uint64_t> content_length() const;
};

struct HttpResult : HttpResponse {
  std::string body;
};

class HttpClient {
 public:
  // Fails when the client cannot be built (e.g. a user agent that is no header value).
  static Result<std::shared_ptr<HttpClient>> create(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The whole body in memory. Any status is a success here; callers judge the status.
  [[nodiscard]] Result<HttpResult> send(const HttpRequest& req);

  // Streams the body: `on_head` once the status and headers are in (return false to stop
  // without reading the body), then `on_data` for every piece (return false to stop).
  // A stop is no error: the head is answered, so a callback that stops on a fault keeps
  // that fault itself for its caller to check first. Errors: Http for transport failures.
  using HeadFn = std::function<bool(const HttpResponse&)>;
  using DataFn = std::function<bool(std::string_view)>;
  [[nodiscard]] Result<HttpResponse> stream(const HttpRequest& req, const HeadFn& on_head,
                                            const DataFn& on_data);

  [[nodiscard]] const HttpOptions& options() const { return options_; }

  // Cuts every running transfer of the clients made with these options short, within about a
  // second, and fails every later one at once: each fails as a broken download does (Http).
  void stop_transfers();
  // Whether the program is stopping: `stop_transfers` was called on a client with these
  // options. A transfer that failed meanwhile may have been cut short by it.
  [[nodiscard]] bool stopped() const { return options_.stopped && options_.stopped->load(); }

 private:
  explicit HttpClient(HttpOptions options);
  struct Shared;
  HttpOptions options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace tovik
