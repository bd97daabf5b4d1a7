// A stand-in for the sync server on a loopback server (HTTPS, or plain HTTP as a user may
// run it): shared profiles under "/api/profiles" with their revisions, published mods,
// config archives, custom files and game-server layer, the owner's bearer checks, and
// hooks for the failures a real server or network shows. The program reaches it as
// `server()` ("https://sync.tovik.test") through `client_options()`.
//
// It knows nothing of GoogleTest, so a small program can run it beside `tovik --serve`.
// Every member may be called from any thread while the server runs.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "support/https_server.hpp"

namespace tovik::test {

// One shared profile as the server keeps it.
struct SharedProfile {
  std::string code;
  std::string token;
  std::string name;
  uint64_t revision = 0;
  std::string updated_at = "2025-01-01T00:00:00+00:00";
  json::Value mods = json::Value::array();  // wire objects, as published
  std::optional<std::string> config;        // the archive last published
  json::Value game_server = nullptr;
  uint64_t config_forced = 0;  // raised by each publish that pushes the config
  std::optional<std::string> config_forced_sha256;
  bool include_server_mods = false;
  std::vector<std::string> server_exclude;
  // What the game server's plugin folder holds (wire objects without `excluded`): reported
  // as `server_mods`, marked by `server_exclude`, while the layer is on.
  json::Value plugins = json::Value::array();
  std::optional<std::string> layer_error;
  bool layer_known = false;                  // `server_layer` is sent once a publish has set it
  std::optional<std::string> state;          // none: derived from the revision
  std::map<std::string, std::string> files;  // custom mod files by SHA-256
  // Members of the answer replaced (a value) or left out (none), after everything else.
  std::map<std::string, std::optional<json::Value>> overrides;
};

// One part of a multipart body, in the order sent.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string content;
};

struct SyncRequest {
  std::string method;
  std::string target;                 // as sent: percent-encoding and query kept
  std::string path;                   // `target` without the query
  std::vector<std::string> segments;  // the decoded segments after "/api/profiles"
  std::optional<std::string> authorization;
  std::multimap<std::string, std::string> headers;
  std::string body;             // empty for a multipart body,
  std::vector<FormPart> parts;  // which comes part by part
};

// A failure the next matching requests get instead of (or on top of) the usual answer.
struct SyncFault {
  enum class Shape {
    Whole,      // the body as it is
    Cut,        // the full length announced, half of it sent, the connection dropped
    Oversized,  // `oversize` bytes of filler in place of the body
  };
  std::string method{};  // empty: any
  std::string path{};    // the raw path (`SyncRequest::path`); empty: any
  int status = 0;        // 0: the usual status and body
  std::string body{};
  std::string content_type = "application/json";
  std::string location{};  // a Location header (with a 3xx status)
  std::chrono::milliseconds delay{0};
  Shape shape = Shape::Whole;
  uint64_t oversize = 0;
  bool announce_length = true;  // false: chunked, so only the bytes themselves tell the size
  int times = -1;               // how many requests it applies to; -1: all
};

class SyncFixture {
 public:
  using Scheme = HttpsServer::Scheme;
  static constexpr const char* kHost = "sync.tovik.test";
  static constexpr uint64_t kMaxUpload = 52'428'800;

  explicit SyncFixture(Scheme scheme = Scheme::Https);  // starts serving at once
  ~SyncFixture();

  // The base address a link stores.
  [[nodiscard]] std::string server() const;
  // Options that send `kHost` here; entries of `base` (another fixture's) come after, so
  // this fixture wins for its own host.
  [[nodiscard]] HttpOptions client_options(HttpOptions base = {}) const;
  HttpsServer& http() { return server_; }

  // Shared profiles, as if an owner had shared them: a code (or the next "SYNC0001", ...)
  // and a token of the fixture's making unless given.
  SharedProfile create(const std::string& name, std::string code = "", std::string token = "");
  void edit(const std::string& code, const std::function<void(SharedProfile&)>& fn);
  [[nodiscard]] std::optional<SharedProfile> get(const std::string& code) const;
  // What a profile download answers for `code` (the RemoteProfile object).
  [[nodiscard]] json::Value answer(const std::string& code) const;
  // A publication as the PUT makes it, without the PUT's checks: `manifest` as the program
  // sends it, and the config archive. Answers the new revision.
  uint64_t publish(const std::string& code, const json::Value& manifest, std::string config);
  void add_file(const std::string& code, std::string bytes);  // under its SHA-256

  void add_fault(SyncFault fault);
  void clear_faults();

  [[nodiscard]] std::vector<SyncRequest> requests() const;
  // Requests with this method and raw path.
  [[nodiscard]] int count(const std::string& method, const std::string& path) const;
  void clear_requests();

 private:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  void handle(const httplib::Request& req, httplib::Response& res, std::string body, std::vector<FormPart> parts);
  Reply route(const SyncRequest& r);
  Reply create_route(const SyncRequest& r);
  Reply publish_route(SharedProfile& p, const SyncRequest& r);
  Reply upload_route(SharedProfile& p, const SyncRequest& r);
  std::optional<Reply> check_owner(const SyncRequest& r);
  std::optional<SyncFault> take_fault(const SyncRequest& r);
  SharedProfile create_locked(const std::string& name, std::string code, std::string token);
  uint64_t publish_locked(SharedProfile& p, const json::Value& manifest, std::string config);
  [[nodiscard]] json::Value answer_locked(const SharedProfile& p) const;

  mutable std::mutex m_;
  std::map<std::string, SharedProfile> profiles_;
  std::vector<SyncFault> faults_;
  std::vector<SyncRequest> requests_;
  uint64_t next_code_ = 1;
  HttpsServer server_;
};

}  // namespace tovik::test
