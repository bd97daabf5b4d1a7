/*
 * Talks to the sync server that holds shared profiles: it builds request addresses, runs exchanges
 * under size caps and turns replies into checked records. Requests pass through one shared
 * exchange, which judges the status as soon as the headers arrive and then sends body pieces
 * either to the caller or to an error buffer. A JSON body is first decoded by strict per-record
 * readers and only afterwards are its mod names, versions and custom files validated, so a caller
 * that decodes by itself must run that second step too. Failures travel back as AppError values,
 * and no state is kept between calls.
 */
#include "sync/remote.hpp"

#include "core/json.hpp"
#include "core/text.hpp"
#include "profile/custom_file.hpp"
#include "thunderstore/names.hpp"

namespace tovik {

namespace {

// Each Text pairs a Polish wording with an English one. The {} is filled from the arguments given
// to AppError::msg, so both wordings need the same placeholders.
constexpr Text kNotLinked{"Ten profil nie jest połączony z serwerem", "This profile is not connected to a sync server"};
constexpr Text kNoPermission{"Brak uprawnień - tylko właściciel może publikować zmiany",
                             "No permission - only the owner can publish changes"};
constexpr Text kUnknownCode{"Serwer nie zna takiego kodu profilu", "The server doesn't know this profile code"};
constexpr Text kServerReplied{"Serwer odpowiedział: {}", "Server replied: {}"};
constexpr Text kServerCode{"Serwer odpowiedział kodem {}", "Server replied with code {}"};
constexpr Text kInvalidMod{"Serwer zwrócił nieprawidłowy mod: {}", "Server returned an invalid mod: {}"};

AppError body_too_large(uint64_t max_body) {
  return AppError::http("response body is larger than " + std::to_string(max_body) + " bytes");
}

// Redirects and other 3xx replies count as failures here, so their bodies never reach the caller's
// data callback.
bool is_success(long status) { return status >= 200 && status <= 299; }

// The server's "detail" text, when the body is a JSON object holding one.
std::optional<std::string> detail_of(std::string_view body) {
  // Each early exit gives nullopt rather than an error, because the detail is optional:
  // sync_status_error then reports the bare status code.
  auto v = json::parse(body);
  if (!v) return std::nullopt;
  auto o = json::Object::open(*v, "map");
  if (!o) return std::nullopt;
  auto detail = o->get("detail");
  // The lookup can fail, find nothing or find a non-string, and the tests must run in this order
  // because each one dereferences what the previous one proved.
  if (!detail || !*detail || !(*detail)->is_string()) return std::nullopt;
  return (*detail)->get<std::string>();
}

// One exchange: a 2xx body to `on_data` (refused early when its announced length passes
// `max_body`), any other status to `sync_status_error` with its body read within the cap.
Result<HttpResponse> exchange(HttpClient& client, const HttpRequest& request, std::optional<uint64_t> max_body,
                              const SyncDataFn& on_data) {
  // Stays 0 until a head arrives, which is how the code after the stream tells "no reply at all"
  // from a reply with a bad status.
  long status = 0;
  // The callbacks can only answer continue or stop, so the reason for a stop on a 2xx reply is
  // kept here and returned once the stream ends.
  std::optional<AppError> failure;
  std::string error_body;
  bool error_body_whole = true;
  auto on_head = [&](const HttpResponse& head) {
    status = head.status;
    auto length = head.content_length();
    if (is_success(status)) {
      // A length equal to the cap passes: with a cap of 100, an announced 100 goes on and 101 is
      // refused before any of the body is read.
      if (max_body && length && *length > *max_body) {
        failure = body_too_large(*max_body);
        return false;
      }
    } else if (length && *length > kMaxSyncBody) {
      // Stopping here sets no failure, so an oversized error page still ends as a status error,
      // just without its detail.
      error_body_whole = false;
      return false;
    }
    return true;
  };
  auto on_piece = [&](std::string_view piece) {
    if (!is_success(status)) {
      // Counts the bytes really received, since the head may announce no length. The piece that
      // would pass the cap is dropped whole and reading stops.
      if (error_body.size() + piece.size() > kMaxSyncBody) {
        error_body_whole = false;
        return false;
      }
      error_body.append(piece);
      return true;
    }
    if (auto ok = on_data(piece); !ok) {
      failure = ok.error();
      return false;
    }
    return true;
  };
  auto response = client.stream(request, on_head, on_piece);
  // Checked before the stream's own result, so a stop requested by a callback is reported with its
  // real cause and not as whatever the client makes of the interruption.
  if (failure) return fail(*failure);
  // A failed status wins over a body that broke off: the body only adds a detail.
  if (status != 0 && !is_success(status)) {
    // The text is used only if it arrived complete. Otherwise an empty body is passed on and the
    // message is chosen from the status alone.
    return fail(sync_status_error(status, error_body_whole && response ? error_body : std::string_view()));
  }
  if (!response) return fail(response.error());
  return response;
}

Result<ServerLayer> read_server_layer(const json::Value& v, json::Pos at) {
  auto o = json::Object::open(v, "struct ServerLayer", at);
  if (!o) return fail(o.error());
  if (auto ok = o->check_unique({"enabled", "error"}); !ok) return fail(ok.error());
  ServerLayer layer;
  auto enabled = o->boolean("enabled");
  if (!enabled) return fail(enabled.error());
  layer.enabled = *enabled;
  auto error = o->opt_text("error");
  if (!error) return fail(error.error());
  layer.error = std::move(*error);
  return layer;
}

// Fields are read in a fixed order and the first failure is returned, so check_unique's error
// comes before any complaint about a single field. The defaults are enabled = true and excluded =
// false.
Result<RemoteMod> read_remote_mod(const json::Value& v, json::Pos at) {
  auto o = json::Object::open(v, "struct RemoteMod", at);
  if (!o) return fail(o.error());
  if (auto ok = o->check_unique({"full_name", "version", "enabled", "custom", "excluded", "source"}); !ok)
    return fail(ok.error());
  RemoteMod m;
  auto full_name = o->text("full_name");
  if (!full_name) return fail(full_name.error());
  m.full_name = std::move(*full_name);
  auto version = o->text("version");
  if (!version) return fail(version.error());
  m.version = std::move(*version);
  auto enabled = o->boolean_or("enabled", true);
  if (!enabled) return fail(enabled.error());
  m.enabled = *enabled;
  auto custom = o->opt_record("custom", read_custom_file);
  if (!custom) return fail(custom.error());
  m.custom = std::move(*custom);
  auto excluded = o->boolean_or("excluded", false);
  if (!excluded) return fail(excluded.error());
  m.excluded = *excluded;
  auto source = o->opt_text("source");
  if (!source) return fail(source.error());
  m.source = std::move(*source);
  return m;
}

Result<RemoteProfile> read_remote_object(const json::Value& v) {
  auto o = json::Object::open(v, "struct RemoteProfile");
  if (!o) return fail(o.error());
  if (auto ok = o->check_unique({"code", "name", "revision", "updated_at", "mods", "config_sha256", "game_server",
                                 "config_forced", "config_forced_sha256", "server_mods", "server_layer", "state"});
      !ok)
    return fail(ok.error());
  // Filled step by step but returned only when all reads succeed, so no caller sees a half-read
  // profile. The nested readers follow the same pattern for mods, custom files, game server and
  // server layer.
  RemoteProfile r;
  auto code = o->text("code");
  if (!code) return fail(code.error());
  r.code = std::move(*code);
  auto name = o->text("name");
  if (!name) return fail(name.error());
  r.name = std::move(*name);
  auto revision = o->u64("revision");
  if (!revision) return fail(revision.error());
  r.revision = *revision;
  auto updated_at = o->text("updated_at");
  if (!updated_at) return fail(updated_at.error());
  r.updated_at = std::move(*updated_at);
  auto mods = o->records("mods", read_remote_mod, true);
  if (!mods) return fail(mods.error());
  r.mods = std::move(*mods);
  auto config_sha = o->opt_text("config_sha256");
  if (!config_sha) return fail(config_sha.error());
  r.config_sha256 = std::move(*config_sha);
  auto server = o->opt_record("game_server", read_game_server);
  if (!server) return fail(server.error());
  r.game_server = std::move(*server);
  auto forced = o->u64_or("config_forced", 0);
  if (!forced) return fail(forced.error());
  r.config_forced = *forced;
  auto forced_sha = o->opt_text("config_forced_sha256");
  if (!forced_sha) return fail(forced_sha.error());
  r.config_forced_sha256 = std::move(*forced_sha);
  auto server_mods = o->records("server_mods", read_remote_mod);
  if (!server_mods) return fail(server_mods.error());
  r.server_mods = std::move(*server_mods);
  auto layer = o->opt_record("server_layer", read_server_layer);
  if (!layer) return fail(layer.error());
  r.server_layer = std::move(*layer);
  auto state = o->text_or("state", "");
  if (!state) return fail(state.error());
  r.state = std::move(*state);
  return r;
}

// Checks meaning, where the readers check only shape. A bad version is also reported under the
// mod's full name, and custom file data is validated only when present.
Status check_mod(const RemoteMod& m) {
  if (!thunderstore::is_valid_full_name(m.full_name) || !thunderstore::parse_version(m.version)) {
    return fail(AppError::msg(kInvalidMod, {m.full_name}));
  }
  if (m.custom) return validate_custom_file(*m.custom);
  return {};
}

}  // namespace

// The pointer refers into the given profile and owns nothing; it holds only while that profile
// exists and its sync value is not reset.
Result<const SyncLink*> require_sync_link(const Profile& profile) {
  if (!profile.sync) return fail(AppError::msg(kNotLinked));
  return &*profile.sync;
}

// Overload for a mutable profile: changes made through the pointer land directly in profile.sync.
Result<SyncLink*> require_sync_link(Profile& profile) {
  if (!profile.sync) return fail(AppError::msg(kNotLinked));
  return &*profile.sync;
}

// A path segment that is just "." or ".." means "here" or "one level up" in a URL, so those two
// are spelled out with %2E. Text such as "a..b" is an ordinary segment and goes to percent_encode.
std::string encode_path_segment(std::string_view text) {
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return percent_encode(text);
}

// The server text is joined as it stands, so it should come without a trailing slash. The other
// address builders extend this one: server S, code C and hash H give S/api/profiles/C/files/H.
std::string profiles_url(std::string_view server) { return std::string(server) + "/api/profiles"; }

std::string profile_url(std::string_view server, std::string_view code) {
  return profiles_url(server) + "/" + encode_path_segment(code);
}

std::string profile_files_url(std::string_view server, std::string_view code) {
  return profile_url(server, code) + "/files";
}

std::string profile_file_url(std::string_view server, std::string_view code, std::string_view sha256) {
  return profile_files_url(server, code) + "/" + encode_path_segment(sha256);
}

std::string profile_config_url(std::string_view server, std::string_view code) {
  return profile_url(server, code) + "/config";
}

// 401, 403 and 404 get fixed messages whatever the body says. Of the rest, a 409 with
// {"detail":"busy"} gives "Server replied: busy", and a 500 without a detail gives "Server replied
// with code 500".
AppError sync_status_error(long status, std::string_view body) {
  if (status == 401 || status == 403) return AppError::msg(kNoPermission);
  if (status == 404) return AppError::msg(kUnknownCode);
  if (auto detail = detail_of(body)) return AppError::msg(kServerReplied, {*detail});
  return AppError::msg(kServerCode, {std::to_string(status)});
}

// Applies the same status rules as exchange to a response whose body is already held in full.
Result<HttpResult> check_sync_response(HttpResult response) {
  if (is_success(response.status)) return response;
  return fail(sync_status_error(response.status, response.body));
}

Result<HttpResult> sync_request(HttpClient& client, const HttpRequest& request, uint64_t max_body) {
  HttpResult out;
  auto head = exchange(client, request, max_body, [&](std::string_view piece) -> Status {
    // Comparing with the room left avoids a sum that could overflow, and the subtraction cannot
    // wrap because the body never grows past max_body. With a cap of 10 and 8 bytes held, a piece
    // of 2 fits and a piece of 3 fails.
    if (piece.size() > max_body - out.body.size()) return fail(body_too_large(max_body));
    out.body.append(piece);
    return {};
  });
  if (!head) return fail(head.error());
  // Assigns only the HttpResponse base of the result, leaving the body collected by the callback
  // untouched.
  static_cast<HttpResponse&>(out) = std::move(*head);
  return out;
}

// Sets no cap on a successful body, so limiting it is up to on_data; error bodies keep the
// kMaxSyncBody limit. An exchange can fail after on_data has taken some pieces, so the caller must
// be ready to discard partial output.
Result<HttpResponse> sync_stream(HttpClient& client, const HttpRequest& request, const SyncDataFn& on_data) {
  return exchange(client, request, std::nullopt, on_data);
}

AppError decode_error(const AppError& reader_error) {
  return AppError::http("error decoding response body: " + reader_error.detail());
}

// Broken JSON and a wrong record shape both come back wrapped by decode_error. Mod names and
// versions are not yet validated at this point.
Result<RemoteProfile> read_remote_profile(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return fail(decode_error(v.error()));
  auto r = read_remote_object(*v);
  if (!r) return fail(decode_error(r.error()));
  return r;
}

Status check_remote_mods(const RemoteProfile& remote) {
  // Walks both lists through pointers, without copying them, and stops at the first mod that
  // fails.
  for (const auto* list : {&remote.mods, &remote.server_mods}) {
    for (const RemoteMod& m : *list) {
      if (auto ok = check_mod(m); !ok) return ok;
    }
  }
  return {};
}

Result<RemoteProfile> fetch_remote_profile(HttpClient& client, std::string_view server, std::string_view code) {
  HttpRequest request;
  request.url = profile_url(server, code);
  auto response = sync_request(client, request);
  if (!response) return fail(response.error());
  auto remote = read_remote_profile(response->body);
  if (!remote) return fail(remote.error());
  // Must come before the return: it is what guarantees callers of this function a profile whose
  // mods passed check_mod.
  if (auto ok = check_remote_mods(*remote); !ok) return fail(ok.error());
  return remote;
}

}  // namespace tovik
