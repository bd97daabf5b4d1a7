/*
 * Plays the profile sync service in memory behind a real loopback server. Each request is turned
 * into a SyncRequest, recorded, matched against the planned faults, and then either answered by
 * the fault or routed to the stored profiles. Tests reach the same profiles directly through
 * methods such as create, edit and publish. Server threads and the test share profiles, faults and
 * requests under m_; the helpers ending in _locked, and the routing functions, take no lock
 * themselves and expect the caller to hold it.
 */
#include "support/sync_fixture.hpp"

#include <algorithm>
#include <memory>
#include <thread>

#include "core/util.hpp"

namespace tovik::test {

namespace {

constexpr std::string_view kProfilesPath = "/api/profiles";

// Error bodies have the shape {"detail":"Not Found"}.
std::string detail(std::string_view text) { return json::compact(json::Value{{"detail", text}}); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "a%2Fb" into "a/b". A percent sign without two hex digits after it, as in "%zz" or a
// trailing "%4", is kept literally, and "+" is not turned into a space.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The decoded segments after "/api/profiles", or nothing for a path outside it.
std::optional<std::vector<std::string>> profile_segments(std::string_view path) {
  // "/api/profiles" gives an empty list, "/api/profiles/AB/files" gives "AB" and "files", and a
  // trailing slash adds an empty segment. "/api/profilesX" shares the prefix but is outside the
  // path, hence the check for a slash.
  if (!path.starts_with(kProfilesPath)) return std::nullopt;
  std::string_view rest = path.substr(kProfilesPath.size());
  std::vector<std::string> out;
  if (rest.empty()) return out;
  if (rest.front() != '/') return std::nullopt;
  rest.remove_prefix(1);
  while (true) {
    size_t slash = rest.find('/');
    // Split first and decode afterwards, so an encoded slash stays inside its segment instead of
    // making a new one.
    out.push_back(percent_decode(rest.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

bool is_text_list(const json::Value& v) {
  // An empty array passes, since all_of holds when there is nothing to check.
  return v.is_array() && std::all_of(v.begin(), v.end(), [](const json::Value& x) { return x.is_string(); });
}

}  // namespace

SyncFixture::SyncFixture(Scheme scheme) : server_(scheme) {
  auto& routes = server_.routes();
  // GET and DELETE go through here and get an empty body and no parts.
  auto plain = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, {}, {}); };
  // Bodies are read as they came; a multipart body part by part, in its order.
  auto with_body = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    std::string body;
    std::vector<FormPart> parts;
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& head) {
            // The head callback opens a part and the data callback appends to the latest one,
            // possibly in several pieces, so parts.back() relies on the head coming first.
            FormPart part;
            part.name = head.name;
            if (!head.filename.empty()) part.filename = head.filename;
            if (!head.content_type.empty()) part.content_type = head.content_type;
            parts.push_back(std::move(part));
            return true;
          },
          [&](const char* data, size_t n) {
            parts.back().content.append(data, n);
            return true;
          });
    } else {
      reader([&](const char* data, size_t n) {
        body.append(data, n);
        return true;
      });
    }
    handle(req, res, std::move(body), std::move(parts));
  };
  // The patterns match every path, so handle sees, records and can fault even requests for unknown
  // addresses.
  routes.Get(".*", plain);
  routes.Delete(".*", plain);
  routes.Post(".*", with_body);
  routes.Put(".*", with_body);
  routes.Patch(".*", with_body);
  // Starts only after the routes are in place; from here on requests may arrive on server threads.
  server_.start();
}

// Stops the server and joins its listening thread before the members its handlers use are
// destroyed.
SyncFixture::~SyncFixture() { server_.stop(); }

std::string SyncFixture::server() const {
  return (server_.scheme() == Scheme::Https ? "https://" : "http://") + std::string(kHost);
}

// Adds this server's redirection ahead of the caller's own and keeps the caller's CA file if one
// is set, so options made for another test server can be extended to reach both.
HttpOptions SyncFixture::client_options(HttpOptions base) const {
  HttpOptions own = server_.client_options({kHost});
  own.connect_to.insert(own.connect_to.end(), base.connect_to.begin(), base.connect_to.end());
  base.connect_to = std::move(own.connect_to);
  if (base.ca_file.empty()) base.ca_file = own.ca_file;
  return base;
}

SharedProfile SyncFixture::create(const std::string& name, std::string code, std::string token) {
  std::lock_guard lk(m_);
  return create_locked(name, std::move(code), std::move(token));
}

SharedProfile SyncFixture::create_locked(const std::string& name, std::string code, std::string token) {
  // The counter advances even when a code is given, so generated codes may skip numbers.
  const uint64_t n = next_code_++;
  if (code.empty()) {
    code = std::to_string(n);
    // Pads to at least four digits: 7 gives "SYNC0007", while 12345 gives "SYNC12345".
    code = "SYNC" + std::string(code.size() < 4 ? 4 - code.size() : 0, '0') + code;
  }
  // Derived from code and counter, so the same sequence of calls gives the same tokens in every
  // run.
  if (token.empty()) token = "tok-" + sha256_hex(code + "/" + std::to_string(n)).substr(0, 32);
  SharedProfile p;
  p.code = code;
  p.token = token;
  p.name = name;
  // A code already in use is replaced, along with its files and revision.
  profiles_[code] = p;
  return p;
}

void SyncFixture::edit(const std::string& code, const std::function<void(SharedProfile&)>& fn) {
  std::lock_guard lk(m_);
  // `fn` runs while m_ is held, and the fixture's public methods take m_ themselves, so it should
  // work only on the profile it is given. An unknown code throws from at().
  fn(profiles_.at(code));
}

// Hands out a copy, so later requests don't change what the test holds.
std::optional<SharedProfile> SyncFixture::get(const std::string& code) const {
  std::lock_guard lk(m_);
  auto it = profiles_.find(code);
  if (it == profiles_.end()) return std::nullopt;
  return it->second;
}

json::Value SyncFixture::answer(const std::string& code) const {
  std::lock_guard lk(m_);
  return answer_locked(profiles_.at(code));
}

uint64_t SyncFixture::publish(const std::string& code, const json::Value& manifest, std::string config) {
  std::lock_guard lk(m_);
  return publish_locked(profiles_.at(code), manifest, std::move(config));
}

void SyncFixture::add_file(const std::string& code, std::string bytes) {
  std::lock_guard lk(m_);
  // The digest is taken before the bytes are moved away; it is the key under which the file is
  // later requested.
  std::string sha = sha256_hex(bytes);
  profiles_.at(code).files[sha] = std::move(bytes);
}

void SyncFixture::add_fault(SyncFault fault) {
  std::lock_guard lk(m_);
  faults_.push_back(std::move(fault));
}

void SyncFixture::clear_faults() {
  std::lock_guard lk(m_);
  faults_.clear();
}

std::vector<SyncRequest> SyncFixture::requests() const {
  std::lock_guard lk(m_);
  return requests_;
}

int SyncFixture::count(const std::string& method, const std::string& path) const {
  std::lock_guard lk(m_);
  // Compares the path without its query and still percent-encoded, as handle recorded it.
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(),
                                        [&](const SyncRequest& r) { return r.method == method && r.path == path; }));
}

void SyncFixture::clear_requests() {
  std::lock_guard lk(m_);
  requests_.clear();
}

// Builds the JSON a client gets for a profile. Fields without a value are sent as null rather than
// left out; only an override can remove a key.
json::Value SyncFixture::answer_locked(const SharedProfile& p) const {
  json::Value server_mods = json::Value::array();
  if (p.include_server_mods) {
    for (const auto& plugin : p.plugins) {
      json::Value m = plugin;
      // An excluded plugin stays in the list and is merely flagged. One without a text full_name
      // can't be matched and counts as not excluded.
      const bool excluded = plugin.contains("full_name") && plugin["full_name"].is_string() &&
                            std::find(p.server_exclude.begin(), p.server_exclude.end(),
                                      plugin["full_name"].get<std::string>()) != p.server_exclude.end();
      m["excluded"] = excluded;
      server_mods.push_back(std::move(m));
    }
  }
  json::Value layer = nullptr;
  // Until the layer is known, server_layer is null; publishing sets the flag.
  if (p.layer_known) {
    layer = json::Value::object();
    layer["enabled"] = p.include_server_mods;
    layer["error"] = p.layer_error ? json::Value(*p.layer_error) : json::Value(nullptr);
  }
  auto optional = [](const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); };
  json::Value o = json::Value::object();
  o["code"] = p.code;
  o["name"] = p.name;
  o["revision"] = p.revision;
  o["updated_at"] = p.updated_at;
  o["mods"] = p.mods;
  o["config_sha256"] = p.config ? json::Value(sha256_hex(*p.config)) : json::Value(nullptr);
  o["game_server"] = p.game_server;
  o["config_forced"] = p.config_forced;
  o["config_forced_sha256"] = optional(p.config_forced_sha256);
  o["server_mods"] = std::move(server_mods);
  o["server_layer"] = std::move(layer);
  // Without a set state it follows the revision, so revision 3 gives "r3" and each publish changes
  // it.
  o["state"] = p.state.value_or("r" + std::to_string(p.revision));
  // Applied last so that a test can replace any field above, or drop it with an empty value, to
  // produce answers the normal path never gives.
  for (const auto& [key, value] : p.overrides) {
    if (value) {
      o[key] = *value;
    } else {
      o.erase(key);
    }
  }
  return o;
}

uint64_t SyncFixture::publish_locked(SharedProfile& p, const json::Value& manifest, std::string config) {
  // A manifest without a name keeps the old one, whereas missing mods, game_server or
  // include_server_mods fall back to their defaults.
  if (manifest.contains("name") && manifest["name"].is_string()) p.name = manifest["name"].get<std::string>();
  p.mods = manifest.value("mods", json::Value::array());
  p.game_server = manifest.value("game_server", json::Value(nullptr));
  p.include_server_mods = manifest.value("include_server_mods", false);
  // Cleared first, so a manifest without a usable list removes the earlier exclusions.
  p.server_exclude.clear();
  if (manifest.contains("server_exclude") && is_text_list(manifest["server_exclude"])) {
    for (const auto& name : manifest["server_exclude"]) p.server_exclude.push_back(name.get<std::string>());
  }
  if (manifest.value("push_config", false)) {
    // Counts the forced pushes. An ordinary publish leaves both the counter and the digest of the
    // last forced config as they were.
    ++p.config_forced;
    p.config_forced_sha256 = sha256_hex(config);
  }
  // Must follow the digest above, because the move empties `config`.
  p.config = std::move(config);
  p.layer_known = true;
  p.updated_at = now_rfc3339();
  // Returns the new revision: publishing over revision 4 gives 5.
  return ++p.revision;
}

// The first fault in order of adding that fits wins, and an empty method or path fits anything, so
// a broad fault added early hides later ones.
std::optional<SyncFault> SyncFixture::take_fault(const SyncRequest& r) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->method.empty() && it->method != r.method) continue;
    if (!it->path.empty() && it->path != r.path) continue;
    // Copied before the erase, which would leave `it` dangling.
    SyncFault f = *it;
    // With times 2 the second match removes the fault; a count of 0 never runs out.
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

// Returns the refusal, or nothing when the token fits. A missing or empty bearer token gives 401,
// then an unknown code 404, then a wrong token 403. The request must have at least one segment.
std::optional<SyncFixture::Reply> SyncFixture::check_owner(const SyncRequest& r) {
  const std::string_view scheme = "Bearer ";
  if (!r.authorization || !r.authorization->starts_with(scheme) || r.authorization->size() == scheme.size()) {
    return Reply{401, detail("Not authenticated")};
  }
  auto it = profiles_.find(r.segments.at(0));
  if (it == profiles_.end()) return Reply{404, detail("Profile not found")};
  if (r.authorization->substr(scheme.size()) != it->second.token) return Reply{403, detail("Invalid token")};
  return std::nullopt;
}

SyncFixture::Reply SyncFixture::create_route(const SyncRequest& r) {
  auto body = json::parse(r.body);
  if (!body || !body->is_object() || !body->contains("name") || !(*body)["name"].is_string()) {
    return {422, detail("Invalid body")};
  }
  // Empty code and token make create_locked generate both; this answer is where the client learns
  // its token.
  SharedProfile p = create_locked((*body)["name"].get<std::string>(), {}, {});
  return {201, json::compact(json::Value{{"code", p.code}, {"token", p.token}})};
}

// Checks everything before publish_locked changes anything, so a refused publish leaves the
// profile and its revision untouched. Of several parts with the same name the first counts.
SyncFixture::Reply SyncFixture::publish_route(SharedProfile& p, const SyncRequest& r) {
  const FormPart* manifest = nullptr;
  const FormPart* config = nullptr;
  for (const auto& part : r.parts) {
    if (part.name == "manifest" && !manifest) manifest = &part;
    if (part.name == "config" && !config) config = &part;
  }
  if (!manifest || !config) return {422, detail("Expected the parts manifest and config")};
  auto parsed = json::parse(manifest->content);
  if (!parsed || !parsed->is_object()) return {422, detail("Invalid manifest")};
  json::Value m = json::clean(*parsed);
  if (m.contains("mods") && m["mods"].is_array()) {
    for (const auto& mod : m["mods"]) {
      if (!mod.is_object() || !mod.contains("custom") || !mod["custom"].is_object()) continue;
      const auto& sha = mod["custom"].value("sha256", std::string());
      // Every custom mod must refer to a file this profile already holds, so clients upload the
      // files first and publish afterwards.
      if (!p.files.contains(sha)) return {422, detail("Missing file " + sha)};
    }
  }
  publish_locked(p, m, config->content);
  return {200, json::compact(answer_locked(p))};
}

SyncFixture::Reply SyncFixture::upload_route(SharedProfile& p, const SyncRequest& r) {
  if (r.body.size() > kMaxUpload) return {413, detail("File too large")};
  const std::string& sha = r.segments.at(2);
  // The file name in the address must be the SHA-256 of the body in the same lowercase or
  // uppercase form as sha256_hex gives, because the texts are compared directly. Sending the same
  // file twice just stores it again.
  if (sha256_hex(r.body) != sha) return {400, detail("Checksum mismatch")};
  p.files[sha] = r.body;
  return {204, {}};
}

SyncFixture::Reply SyncFixture::route(const SyncRequest& r) {
  const Reply not_found{404, detail("Not Found")};
  const auto& s = r.segments;
  // Needed because handle leaves the segments empty for a foreign path too, which would otherwise
  // look like the bare "/api/profiles" below.
  if (!r.path.starts_with(kProfilesPath) ||
      (r.path.size() > kProfilesPath.size() && r.path[kProfilesPath.size()] != '/'))
    return not_found;
  if (s.empty()) {
    if (r.method == "POST") return create_route(r);
    return {405, detail("Method Not Allowed")};
  }
  // Only publishing and uploading need the token. They are checked before the lookup, so a PUT
  // without a token gets 401 even when the code doesn't exist.
  const bool owner_request = r.method == "PUT" && (s.size() == 1 || (s.size() == 3 && s[1] == "files"));
  if (owner_request) {
    if (auto refused = check_owner(r)) return *refused;
  }
  auto it = profiles_.find(s[0]);
  if (it == profiles_.end()) return {404, detail("Profile not found")};
  SharedProfile& p = it->second;

  if (s.size() == 1) {
    if (r.method == "GET") return {200, json::compact(answer_locked(p))};
    if (r.method == "PUT") return publish_route(p, r);
  } else if (s.size() == 2 && s[1] == "files" && r.method == "GET") {
    json::Value files = json::Value::array();
    for (const auto& [sha, bytes] : p.files) files.push_back(sha);
    return {200, json::compact(json::Value{{"files", files}})};
  } else if (s.size() == 3 && s[1] == "files") {
    if (r.method == "PUT") return upload_route(p, r);
    if (r.method == "GET") {
      auto file = p.files.find(s[2]);
      if (file == p.files.end()) return {404, detail("File not found")};
      return {200, file->second, "application/octet-stream"};
    }
  } else if (s.size() == 2 && s[1] == "config" && r.method == "GET") {
    if (!p.config) return {404, detail("No config")};
    return {200, *p.config, "application/zip"};
  } else {
    return not_found;
  }
  // Reached when a profile or a single file is addressed with a method it doesn't offer.
  return {405, detail("Method Not Allowed")};
}

void SyncFixture::handle(const httplib::Request& req, httplib::Response& res, std::string body,
                         std::vector<FormPart> parts) {
  SyncRequest r;
  r.method = req.method;
  // The target keeps the query and the percent-encoding; the path below is cut at "?" or, without
  // one, is the whole target.
  r.target = req.target.empty() ? req.path : req.target;
  r.path = r.target.substr(0, r.target.find('?'));
  r.segments = profile_segments(r.path).value_or(std::vector<std::string>());
  for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
  if (req.has_header("Authorization")) r.authorization = req.get_header_value("Authorization");
  r.body = std::move(body);
  r.parts = std::move(parts);

  std::optional<SyncFault> fault;
  {
    std::lock_guard lk(m_);
    // Recorded before any delay or fault, so a test can see that a request has arrived while its
    // answer is still held back.
    requests_.push_back(r);
    fault = take_fault(r);
  }
  // Sleeps without the lock, so other requests and the test's own calls go on meanwhile.
  if (fault && fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);

  Reply reply;
  // A fault with a status replaces the routing, so the profiles stay unchanged. With status 0 the
  // request is really carried out, and the fault affects only the delay, the Location header or
  // the shape of the answer.
  if (fault && fault->status != 0) {
    reply = {fault->status, fault->body, fault->content_type};
  } else {
    std::unique_lock lk(m_);
    reply = route(r);
  }
  res.status = reply.status;
  if (fault && !fault->location.empty()) res.set_header("Location", fault->location);

  const auto shape = fault ? fault->shape : SyncFault::Shape::Whole;
  if (shape == SyncFault::Shape::Whole) {
    // An empty 204 gets no content or content type; other empty answers still carry their type.
    if (!reply.body.empty() || reply.status != 204) res.set_content(reply.body, reply.content_type);
    return;
  }
  if (shape == SyncFault::Shape::Cut) {
    auto content = std::make_shared<std::string>(std::move(reply.body));
    // Announces the full length but sends half: for 100 bytes the first call writes 50, and the
    // next, at offset 50, returns false, so the client sees the body end early.
    res.set_content_provider(content->size(), reply.content_type,
                             [content](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= content->size() / 2) return false;  // drop the connection
                               sink.write(content->data(), content->size() / 2);
                               return true;
                             });
    return;
  }
  // Oversized: filler in pieces until the client stops reading or the size is reached.
  const uint64_t size = fault->oversize;
  // One 64 KiB block of spaces is reused for each write, so a huge answer needs little memory. The
  // pointer is shared because the provider runs after handle has returned.
  auto piece = std::make_shared<std::string>(size_t{1} << 16, ' ');
  auto provide = [size, piece](size_t offset, httplib::DataSink& sink) {
    if (offset >= size) {
      sink.done();
      return true;
    }
    // The last piece is shortened to fit: a size of 100000 goes out as 65536 and then 34464 bytes.
    return sink.write(piece->data(), std::min<uint64_t>(piece->size(), size - offset));
  };
  // With a length the client can refuse from the header alone; chunked, it has to count the bytes
  // as they arrive.
  if (fault->announce_length) {
    res.set_content_provider(size, reply.content_type, [provide](size_t offset, size_t, httplib::DataSink& sink) {
      return provide(offset, sink);
    });
  } else {
    res.set_chunked_content_provider(reply.content_type, provide);
  }
}

}  // namespace tovik::test
