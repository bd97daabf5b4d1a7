// A stand-in for Thunderstore on a loopback HTTPS server: the package list at its real
// path on thunderstore.io, package archives that a test registers, on the site or on the
// download host gcdn.thunderstore.io, and the legacy profile service that keeps r2modman
// codes (its "get" redirects to the download host, as the real one does). Reach it with
// `client_options()`.
#pragma once
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/https_server.hpp"

namespace tovik::test {

class ThunderstoreFixture {
 public:
  // What the list request answers.
  enum class List {
    Good,         // the list set by `set_list`, status 200, gzip when asked
    ServerError,  // status 500
    HtmlPage,     // status 200 with an HTML page
    CutOff,       // status 200, the connection closed halfway through the announced length
    Stalled,      // status 200, half the list, then nothing until the fixture goes
    ToHttp,       // a redirect to the same path on http://thunderstore.io
    ToFarMissing, // a redirect to https://thunderstore.io/ and 3,000 "m", which answers 404
    Trickle,      // the list in small timed pieces, the n-th answer padded by n spaces
  };
  enum class Transfer {
    Length,   // the announced length, all of it
    Chunked,  // chunked, with no length
    CutOff,   // the announced length, the connection closed halfway through
  };

  static constexpr const char* kListPath = "/c/valheim/api/v1/package/";
  static constexpr const char* kLegacyCreatePath = "/api/experimental/legacyprofile/create/";
  static constexpr const char* kLegacyGetPrefix = "/api/experimental/legacyprofile/get/";

  ThunderstoreFixture();  // starts serving at once
  ~ThunderstoreFixture();  // lets a stalled answer go before the server stops

  void set_list(std::string json);
  void set_list_mode(List mode);
  [[nodiscard]] int list_requests() const;
  // The most list answers that were being sent at one time.
  [[nodiscard]] int most_lists_at_once() const;
  // Whether the last list answer went out gzip-compressed.
  [[nodiscard]] bool last_list_gzipped() const;

  // Serves `bytes` at `path` (on every host name).
  void serve(const std::string& path, std::string bytes, Transfer transfer = Transfer::Length);
  // Answers `path` with a 302 to `location`.
  void redirect(const std::string& path, const std::string& location);
  // Registers a package archive the way Thunderstore serves it: the site's download address
  // redirects to the download host. Answers the site address, the list's `download_url`.
  std::string add_archive(const std::string& owner, const std::string& name, const std::string& version,
                          std::string bytes, Transfer transfer = Transfer::Length);
  [[nodiscard]] int requests(const std::string& path) const;
  // Answers at `path` send nothing until `release_held()` (or the fixture goes).
  void hold(const std::string& path);
  void release_held();

  // The legacy profile service. A create stores the posted text under a new key and answers
  // {"key": ...}, unless `set_legacy_create_reply` fixed another answer; a get of a stored key
  // redirects to the text on the download host, of any other key answers 404.
  void put_legacy_profile(const std::string& key, std::string code);
  [[nodiscard]] std::optional<std::string> legacy_profile(const std::string& key) const;
  void set_legacy_create_reply(int status, std::string body);
  // Every get answers this status (0: back to normal).
  void set_legacy_get_status(int status);
  struct LegacyCreate {
    std::string content_type;
    std::string body;
  };
  [[nodiscard]] std::vector<LegacyCreate> legacy_creates() const;

  [[nodiscard]] HttpOptions client_options() const { return server_.client_options(); }
  HttpsServer& server() { return server_; }

 private:
  struct Resource {
    std::string bytes;
    Transfer transfer = Transfer::Length;
    std::string location;  // non-empty: a redirect
  };
  void handle(const httplib::Request& req, httplib::Response& res);
  void handle_create(const httplib::Request& req, httplib::Response& res);
  bool handle_legacy_get(const httplib::Request& req, httplib::Response& res);

  mutable std::mutex m_;
  std::string list_ = "[]";
  List mode_ = List::Good;
  int list_requests_ = 0;
  int lists_sending_ = 0;
  int most_lists_at_once_ = 0;
  bool last_gzipped_ = false;
  std::map<std::string, Resource> resources_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::string> legacy_;
  std::optional<std::pair<int, std::string>> create_reply_;
  int get_status_ = 0;
  std::vector<LegacyCreate> creates_;
  StallGate stall_;
  std::set<std::string> held_;
  StallGate held_gate_;
  HttpsServer server_;
};

}  // namespace tovik::test
