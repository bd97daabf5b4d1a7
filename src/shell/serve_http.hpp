// Browser mode: the same back end on a loopback HTTP server (127.0.0.1 only), serving the
// embedded page, taking commands keyed with the run's key and streaming the events.
//
//   POST /api/invoke/<name>   header X-Tovik-Key, body the arguments object
//                             -> 200 and the JSON answer, or 400 and the error text as JSON
//   GET  /api/events?key=KEY  -> text/event-stream, "event: <name>\ndata: <JSON>\n\n"
//   GET  anything else        -> the embedded file (with the page's security policy); the
//                                entry page marked as served by the program (kServedMarker)
// Refused with 403: a foreign Host, a foreign Origin, a missing or wrong key.
#pragma once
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
  // Answers requests on the calling thread until `stop` (from another thread or a signal).
  void listen();
  void stop();

  // The address to open: "http://127.0.0.1:PORT/#key=KEY" (the key percent-encoded).
  [[nodiscard]] std::string address() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Added to the entry page that browser mode serves; the page's bridge looks for it.
inline constexpr std::string_view kServedMarker = R"(<meta name="tovik-transport" content="browser">)";

// The shell's texts about the listening port (English only).
inline constexpr std::string_view kCannotListen = "cannot listen on 127.0.0.1:{}: {}";
inline constexpr std::string_view kPortInUse =
    "the port is in use, perhaps by another copy of Tovik; choose another with --port, or leave --port out";
inline constexpr std::string_view kListenFailed = "the server could not start listening";

}  // namespace tovik
