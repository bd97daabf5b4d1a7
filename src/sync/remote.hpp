// The sync-server client: its wire records (snake_case, as the server defines them), the
// request addresses, the one test every answer passes, and reading a shared profile.
//
// Nothing here keeps state or takes a lock; the functions run inside the calling command's
// task and share the one HTTP client. Answers are read whole into memory, within caps, so
// a hostile or broken server cannot make the program hold more than a fixed amount.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/http.hpp"
#include "profile/profile.hpp"

namespace tovik {

// The largest JSON or error body read from a sync server.
inline constexpr uint64_t kMaxSyncBody = 16ull << 20;
// The largest config archive downloaded from a sync server.
inline constexpr uint64_t kMaxConfigArchive = 64ull << 20;

struct RemoteMod {
  std::string full_name;
  std::string version;
  bool enabled = true;
  std::optional<CustomFile> custom;
  bool excluded = false;              // a layer mod the owner keeps from the players
  std::optional<std::string> source;  // where a layer entry comes from ("thunderstore", "file", ...)
};

struct ServerLayer {
  bool enabled = false;
  std::optional<std::string> error;  // the server's own report of a problem with the layer
};

struct RemoteProfile {
  std::string code;
  std::string name;
  uint64_t revision = 0;
  std::string updated_at;
  std::vector<RemoteMod> mods;
  std::optional<std::string> config_sha256;
  std::optional<GameServer> game_server;
  uint64_t config_forced = 0;
  std::optional<std::string> config_forced_sha256;
  std::vector<RemoteMod> server_mods;
  std::optional<ServerLayer> server_layer;
  std::string state;
};

// The profile's link itself, or "This profile is not connected to a sync server".
[[nodiscard]] Result<const SyncLink*> require_sync_link(const Profile& profile);
[[nodiscard]] Result<SyncLink*> require_sync_link(Profile& profile);

// One path segment: letters, digits and "-._~" as they are, every other byte as %XX; "."
// and ".." wholly encoded, so no code can change which resource is asked for.
[[nodiscard]] std::string encode_path_segment(std::string_view text);

// Request addresses under a link's `server` (no trailing "/").
[[nodiscard]] std::string profiles_url(std::string_view server);                              // .../api/profiles
[[nodiscard]] std::string profile_url(std::string_view server, std::string_view code);        // .../api/profiles/{code}
[[nodiscard]] std::string profile_files_url(std::string_view server, std::string_view code);  // .../files
[[nodiscard]] std::string profile_file_url(std::string_view server, std::string_view code,
                                           std::string_view sha256);                           // .../files/{sha256}
[[nodiscard]] std::string profile_config_url(std::string_view server, std::string_view code);  // .../config

// The message for a status outside 200-299, from the status and the error body: 401 and
// 403 "No permission - only the owner can publish changes", 404 "The server doesn't know
// this profile code", else "Server replied: {detail}" when the body is a JSON object with a
// text "detail", else "Server replied with code {status}".
[[nodiscard]] AppError sync_status_error(long status, std::string_view body);

// A 2xx answer unchanged; any other status becomes `sync_status_error`.
[[nodiscard]] Result<HttpResult> check_sync_response(HttpResult response);

// Sends one request and reads the answer whole: transport failures and a body longer than
// `max_body` are Http errors; a status outside 200-299 is `sync_status_error` (its body
// read within kMaxSyncBody; a body that cannot be read gives no detail).
[[nodiscard]] Result<HttpResult> sync_request(HttpClient& client, const HttpRequest& request,
                                              uint64_t max_body = kMaxSyncBody);

// As `sync_request`, but a 2xx body goes piece by piece to `on_data`, which caps it as it
// needs; its error ends the transfer and is answered as it is.
using SyncDataFn = std::function<Status(std::string_view)>;
[[nodiscard]] Result<HttpResponse> sync_stream(HttpClient& client, const HttpRequest& request,
                                               const SyncDataFn& on_data);

// The HTTP client's error for an answer whose body does not read as the expected record.
[[nodiscard]] AppError decode_error(const AppError& reader_error);

// Reads a body as a RemoteProfile by the strict rules (unknown keys skipped, a repeated key,
// a missing required key, null where none is allowed or a wrong number kind refused).
// Errors are the Http decoding error; the mods are not checked here.
[[nodiscard]] Result<RemoteProfile> read_remote_profile(std::string_view body);

// Every mod of `mods`, then of `server_mods`: a valid full name and version, and a valid
// custom record when it has one. The first that fails is reported.
[[nodiscard]] Status check_remote_mods(const RemoteProfile& remote);

// GET {server}/api/profiles/{code}, without credentials; the answer checked, read and its
// mods checked.
[[nodiscard]] Result<RemoteProfile> fetch_remote_profile(HttpClient& client, std::string_view server,
                                                         std::string_view code);

}  // namespace tovik
