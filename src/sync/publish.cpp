#include "sync/publish.hpp"

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <utility>

#include "core/json.hpp"
#include "core/util.hpp"
#include "install/config_snapshot.hpp"
#include "install/custom_mods.hpp"
#include "install/mod_files.hpp"
#include "profile/custom_file.hpp"
#include "settings/settings.hpp"
#include "sync/remote.hpp"

namespace tovik {

namespace {

constexpr Text kOwnerOnly{"Tylko właściciel profilu może publikować zmiany",
                          "Only the profile owner can publish changes"};
constexpr Text kFileGone{"Nie znaleziono pliku {} - dodaj ten mod jeszcze raz",
                         "File {} not found - add this mod again"};
constexpr Text kAlreadyLinked{"Ten profil jest już połączony z serwerem",
                              "This profile is already connected to a sync server"};

// A JSON object whose keys are written in sorted order, nested objects included.
using SortedJson = nlohmann::json;

SortedJson custom_to_manifest(const CustomFile& c) {
  return SortedJson{{"file_name", c.file_name}, {"sha256", c.sha256}, {"size", c.size}};
}

bool is_pack_mod(const ModEntry& m) { return !m.fromServer && !m.localExtra; }

Status check_record_keys(const json::Object& o, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (auto v = o.get(key); !v) return fail(v.error());
  }
  return {};
}

// The owner's custom records that go to the server: every mod but the own extras, the
// layer's included, in the profile's order.
std::vector<CustomFile> records_to_send(const Profile& profile) {
  std::vector<CustomFile> out;
  for (const ModEntry& m : profile.mods) {
    if (!m.localExtra && m.custom) out.push_back(*m.custom);
  }
  return out;
}

// Uploads every record the server does not list. The list is not extended as files go up:
// a file two mods share and the server lacks goes up twice.
Status upload_missing_files(AppState& state, const SyncLink& link, const std::string& token,
                            const std::vector<CustomFile>& records) {
  HttpRequest list;
  list.url = profile_files_url(link.server, link.code);
  auto listed = sync_request(*state.client, list);
  if (!listed) return fail(listed.error());
  auto held = read_files_list(listed->body);
  if (!held) return fail(held.error());

  for (const CustomFile& record : records) {
    if (std::find(held->begin(), held->end(), record.sha256) != held->end()) continue;
    // The hash names the cached file: a record from an edited profile.json could name a
    // file outside the cache and send it away.
    if (auto ok = validate_custom_file(record); !ok) return fail(ok.error());
    // A cached file over the limit is no file this program made: never uploaded.
    auto bytes = read_at_most(custom_file_path(state.data_dir / "cache", record), kMaxCustomFileSize + 1);
    if (!bytes || bytes->size() > kMaxCustomFileSize) return fail(AppError::msg(kFileGone, {record.file_name}));
    HttpRequest put;
    put.method = "PUT";
    put.url = profile_file_url(link.server, link.code, record.sha256);
    put.headers = {{"Content-Type", "application/octet-stream"}};
    put.body = std::move(*bytes);
    put.bearer = token;
    // Only the status counts: the first piece of an accepted upload's body ends the transfer,
    // so a server cannot keep the publication (and the profile lock) reading on.
    bool accepted = false;
    auto sent = sync_stream(*state.client, put, [&](std::string_view) -> Status {
      accepted = true;
      return fail(AppError::http("the upload's answer is not read"));
    });
    if (!sent && !accepted) return fail(sent.error());
  }
  return {};
}

}  // namespace

Result<Created> read_created(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return fail(decode_error(v.error()));
  auto o = json::Object::open(*v, "struct Created");
  if (!o) return fail(decode_error(o.error()));
  if (auto ok = check_record_keys(*o, {"code", "token"}); !ok) return fail(decode_error(ok.error()));
  Created c;
  auto code = o->text("code");
  if (!code) return fail(decode_error(code.error()));
  c.code = std::move(*code);
  auto token = o->text("token");
  if (!token) return fail(decode_error(token.error()));
  c.token = std::move(*token);
  if (c.code.empty()) return fail(decode_error(o->error("empty profile code", o->end())));
  // The token itself stays out of the message.
  if (!is_bearer_token(c.token)) return fail(decode_error(o->error("unusable token", o->end())));
  return c;
}

Result<std::vector<std::string>> read_files_list(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return fail(decode_error(v.error()));
  auto o = json::Object::open(*v, "struct Files");
  if (!o) return fail(decode_error(o.error()));
  auto present = o->get("files");
  if (!present) return fail(decode_error(present.error()));
  if (!*present) return fail(decode_error(o->missing("files")));
  auto files = o->texts_or("files");
  if (!files) return fail(decode_error(files.error()));
  return files;
}

Result<std::string> publish_manifest_text(const Profile& profile, bool push_config) {
  SortedJson mods = SortedJson::array();
  for (const ModEntry& m : profile.mods) {
    if (!is_pack_mod(m)) continue;
    mods.push_back(SortedJson{{"custom", m.custom ? custom_to_manifest(*m.custom) : SortedJson(nullptr)},
                              {"enabled", m.enabled},
                              {"full_name", m.fullName},
                              {"version", m.version}});
  }
  SortedJson game_server = nullptr;
  if (profile.gameServer) {
    auto password = game_server_password(*profile.gameServer);
    if (!password) return fail(password.error());
    game_server = SortedJson{{"address", profile.gameServer->address}, {"password", std::move(*password)}};
  }
  SortedJson manifest{{"game_server", std::move(game_server)},
                      {"include_server_mods", profile.includeServerMods},
                      {"mods", std::move(mods)},
                      {"name", profile.name},
                      {"push_config", push_config},
                      {"server_exclude", profile.serverExclude}};
  return manifest.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

Status publish_profile(AppState& state, Profile& profile, bool push_config) {
  auto linked = require_sync_link(profile);
  if (!linked) return fail(linked.error());
  const SyncLink link = **linked;
  // Only the token's presence counts, not the role; an empty one cannot authorise anything.
  auto token = sync_token(link);
  if (!token) return fail(token.error());
  if (!*token || (*token)->empty()) return fail(AppError::msg(kOwnerOnly));
  auto dir = profile_dir(state.data_dir, profile.id);
  if (!dir) return fail(dir.error());

  auto snapshot = spawn_config_snapshot(*dir).wait();
  if (!snapshot) return fail(snapshot.error());
  const std::string config_sha256 = sha256_hex(*snapshot);
  // Made before any request, so a password that cannot be opened here uploads nothing.
  auto manifest = publish_manifest_text(profile, push_config);
  if (!manifest) return fail(manifest.error());

  // The file list is asked for only when there is something it could spare.
  const auto records = records_to_send(profile);
  if (!records.empty()) {
    if (auto ok = upload_missing_files(state, link, **token, records); !ok) return fail(ok.error());
  }

  HttpRequest put;
  put.method = "PUT";
  put.url = profile_url(link.server, link.code);
  put.multipart = {{"manifest", std::move(*manifest), "", ""},
                   {"config", std::move(*snapshot), "config.zip", "application/zip"}};
  put.bearer = std::move(**token);
  auto answer = sync_request(*state.client, put);
  if (!answer) return fail(answer.error());
  auto remote = read_remote_profile(answer->body);
  if (!remote) return fail(remote.error());

  SyncLink& updated = *profile.sync;
  updated.revision = remote->revision;
  updated.configForced = remote->config_forced;
  updated.configSha256 = config_sha256;
  updated.lastSynced = now_rfc3339();
  return {};
}

Result<Profile> sync_publish(AppState& state, std::string_view profile_id, bool push_config) {
  std::lock_guard<ProfileLock> lock(state.profile_lock);
  auto profile = load_profile(state.data_dir, profile_id);
  if (!profile) return fail(profile.error());
  if (auto ok = publish_profile(state, *profile, push_config); !ok) return fail(ok.error());
  if (auto saved = save_profile(state.data_dir, *profile); !saved) return fail(saved.error());
  return std::move(*profile);
}

Result<Profile> sync_share(AppState& state, std::string_view profile_id) {
  std::lock_guard<ProfileLock> lock(state.profile_lock);
  auto profile = load_profile(state.data_dir, profile_id);
  if (!profile) return fail(profile.error());
  if (profile->sync) return fail(AppError::msg(kAlreadyLinked));
  auto server = normalize_server_url(load_settings(state.data_dir).syncServer);
  if (!server) return fail(server.error());

  HttpRequest post;
  post.method = "POST";
  post.url = profiles_url(*server);
  post.headers = {{"Content-Type", "application/json"}};
  post.body = json::compact(json::Value{{"name", profile->name}});
  auto answer = sync_request(*state.client, post);
  if (!answer) return fail(answer.error());
  auto created = read_created(answer->body);
  if (!created) return fail(created.error());

  SyncLink link;
  link.server = std::move(*server);
  link.code = std::move(created->code);
  link.role = SyncRole::Owner;
  link.token = std::move(created->token);
  profile->sync = std::move(link);
  // From here on the profile is the owner's, even when the first publication fails.
  if (auto saved = save_profile(state.data_dir, *profile); !saved) return fail(saved.error());

  if (auto ok = publish_profile(state, *profile, true); !ok) return fail(ok.error());
  if (auto saved = save_profile(state.data_dir, *profile); !saved) return fail(saved.error());
  return std::move(*profile);
}

}  // namespace tovik
