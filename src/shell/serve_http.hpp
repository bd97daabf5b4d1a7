// Browser mode: the same back end on a loopback HTTP server (127.0.0.1 only), serving the
// embedded page, taking commands keyed with the run's key and streaming the events.
//
//   POST /api/invoke/<name>   header X-Tovik-Key, body the arguments object
//                             -> 200 and the JSON answer, or 400 and the error text as JSON
//   GET  /api/events?key=KEY  -> text/event-stream, "event: <name>\ndata: <JSON>\n\n"
//   GET  anything else        -> the embedded file (with the page's security policy); the
//                                entry page marked as served by the program (kServedMarker)
// Refused from the request's head alone, as it was sent (Host, Origin and the key compared
// byte for byte, the key percent-decoded once), before any of its body is read, and the
// connection then closed: 400 for a head that is not plain HTTP/1.1 (answered as soon as a
// bare line end or a request line of another version shows; control bytes such as NUL), for
// a Transfer-Encoding whose last coding is not "chunked", that names it twice or is empty,
// and for chunks together with a length; 403 for a foreign or doubled Host, a foreign or
// doubled Origin, an /api/ request without the key (or with it twice); 411 for a POST with
// neither a length nor chunks; 413 for a body larger than its route takes (kMaxBodyBytes for
// a command, none elsewhere); 501 for a method other than GET, HEAD and POST, or a transfer
// coding other than "chunked". A chunked body whose framing breaks (a long chunk-size line,
// a chunk not ended by CRLF) is refused with 400 as it is read. Every request gets one
// answer: after a head the HTTP library would not take in, the connection closes.
// A request's head and body must come within one time limit. Connections that are idle or
// still sending a head are held by one thread, at most kMaxUnkeyedConnections of them
// without the key (past it, those that have sent nothing go first); requests without the
// key, commands and event streams (at most kMaxEventStreams) are answered by threads of
// their own.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "lib/app.hpp"

namespace tovik {

class BrowserServer {
 public:
  explicit BrowserServer(App& app);
  ~BrowserServer();  // stops the server
  BrowserServer(const BrowserServer&) = delete;
  BrowserServer& operator=(const BrowserServer&) = delete;

  // The sink that streams events to the connected pages; give it to the app before setup.
  [[nodiscard]] std::shared_ptr<EventSink> events() const;
  // Binds 127.0.0.1:port (0: any free port) and answers the bound port.
  [[nodiscard]] Result<int> bind(int port);
  // Answers requests on a thread of its own until `stop`.
  void start();
  // Answers requests on the calling thread until `stop` (from another thread).
  void listen();
  // Closes event streams, idle and half-sent connections at once; waits only for commands
  // still running.
  void stop();
  // How long a request may take to come in whole, head and body (5 s); tests shorten it.
  void set_request_time_limit(std::chrono::milliseconds limit);

  // The address to open: "http://127.0.0.1:PORT/#key=KEY" (the key percent-encoded).
  [[nodiscard]] std::string address() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The largest request body taken: a command's arguments. No command carries a file's bytes
// (a custom mod's path is typed in browser mode), so this is far above any that is sent.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{16} * 1024 * 1024;

// Connections that have not yet shown the run's key, held at most; past it one goes: one that
// has sent nothing, else one still sending its head, else a whole head waiting for a thread.
inline constexpr std::size_t kMaxUnkeyedConnections = 64;
// Event streams open at most; a new one closes the oldest.
inline constexpr std::size_t kMaxEventStreams = 16;

// Added to the entry page that browser mode serves; the page's bridge looks for it.
inline constexpr std::string_view kServedMarker = R"(<meta name="tovik-transport" content="browser">)";

// The shell's texts about the listening port (English only).
inline constexpr std::string_view kCannotListen = "cannot listen on 127.0.0.1:{}: {}";
inline constexpr std::string_view kPortInUse =
    "the port is in use, perhaps by another copy of Tovik; choose another with --port, or leave --port out";
inline constexpr std::string_view kListenFailed = "the server could not start listening";

}  // namespace tovik
