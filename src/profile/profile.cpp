/*
 * Keeps each profile in profiles/<id>/profile.json and converts it to and from JSON. Loading
 * parses the text, reads the fields and opens the secrets; saving seals them again and swaps the
 * file in whole. Making a profile claims a folder, may mark it with a locked file and then saves;
 * deleting renames the folder aside before emptying it. Folder names and the marker are the state
 * these steps share: by them the listing and the clean-up tell finished profiles from half-made or
 * half-deleted ones. Nothing here takes the profile lock; that is up to the caller.
 */
#include "profile/profile.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/confined.hpp"
#include "core/crash_point.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "profile/secrets.hpp"

namespace tovik {
namespace {

constexpr Text kInvalidId{"Nieprawidłowe ID profilu", "Invalid profile ID"};
constexpr Text kNoSuchProfile{"Nie ma takiego profilu", "No such profile"};
constexpr Text kEnterName{"Podaj nazwę profilu", "Enter a profile name"};
constexpr Text kTokenUnopened{
    "Nie mogę odczytać tokenu synchronizacji tego profilu na tym komputerze: zapisano go innym kluczem.",
    "This profile's sync token can't be read on this computer: it was saved with another key."};
constexpr Text kPasswordUnopened{
    "Nie mogę odczytać hasła serwera gry tego profilu na tym komputerze: zapisano je innym kluczem.",
    "This profile's game server password can't be read on this computer: it was saved with another key."};

// With no dot or separator allowed, an id is one path component: "../x" cannot lead out of the
// profiles folder.
bool valid_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Used both to cut new ids and to recognise them. With another value, folders already on disk
// would stop counting as drawn, so their markers and leftovers would be ignored.
constexpr size_t kIdDigits = 12;

// The shape of the ids this program draws (`random_profile_id`), and has always drawn. Ids
// of other shapes pass `valid_id` too, but a folder so named may as well be the user's.
bool is_drawn_id(std::string_view id) { return is_lower_hex(id, kIdDigits); }

Result<ModEntry> read_mod_entry(const json::Value& v, json::Pos at) {
  auto o = json::Object::open(v, "struct ModEntry", at);
  if (!o) return fail(o.error());
  ModEntry m;
  auto full = o->text("fullName");
  if (!full) return fail(full.error());
  m.fullName = std::move(*full);
  auto version = o->text("version");
  if (!version) return fail(version.error());
  m.version = std::move(*version);
  // The fields from here on are optional and fall back to the defaults of `ModEntry`, which
  // `mod_entry_to_json` relies on when it leaves some of them out.
  auto enabled = o->boolean_or("enabled", true);
  if (!enabled) return fail(enabled.error());
  m.enabled = *enabled;
  auto custom = o->opt_record("custom", read_custom_file);
  if (!custom) return fail(custom.error());
  m.custom = std::move(*custom);
  auto from_server = o->boolean_or("fromServer", false);
  if (!from_server) return fail(from_server.error());
  m.fromServer = *from_server;
  auto local = o->boolean_or("localExtra", false);
  if (!local) return fail(local.error());
  m.localExtra = *local;
  return m;
}

// Matches the two lower-case words exactly; "Owner" is an error, not a fallback to the default
// role.
Result<SyncRole> read_role(const json::Object& o) {
  auto role = o.text("role");
  if (!role) return fail(role.error());
  if (*role == "owner") return SyncRole::Owner;
  if (*role == "follower") return SyncRole::Follower;
  return fail(o.error("unknown variant `" + *role + "`, expected `owner` or `follower`", o.pos_of("role")));
}

// A stored secret: a plain value as it is, a protected one opened with this user's key, or
// the stored text kept unopened when that key cannot open it.
Secret open_secret(std::string stored, std::string_view field) {
  // `stored` is still needed when the key does not fit, so it is moved from only on the last line.
  // `field` is the same word that `seal` passes for this secret.
  if (auto plain = secrets::unprotect(stored, field)) return Secret(std::move(*plain));
  return Secret::unopened(std::move(stored));
}

// The form written to profile.json: protected from the plain text, or as it was read.
Result<std::string> seal(const Secret& secret, std::string_view field) {
  // The plain text is tried first because `stored` is empty for an open secret: writing that would
  // wipe a good token.
  if (const std::string* plain = secret.plain()) return secrets::protect(*plain, field);
  return secret.stored();
}

// Serves the sealed file form and the plain forms alike; the caller decides which password text
// goes in.
json::Value game_server_json(const std::string& address, const std::string& password) {
  json::Value o = json::Value::object();
  o["address"] = address;
  o["password"] = password;
  return o;
}

Result<SyncLink> read_sync_link(const json::Value& v, json::Pos at) {
  auto o = json::Object::open(v, "struct SyncLink", at);
  if (!o) return fail(o.error());
  SyncLink s;
  auto server = o->text("server");
  if (!server) return fail(server.error());
  s.server = std::move(*server);
  auto code = o->text("code");
  if (!code) return fail(code.error());
  s.code = std::move(*code);
  auto role = read_role(*o);
  if (!role) return fail(role.error());
  s.role = *role;
  auto token = o->opt_text("token");
  if (!token) return fail(token.error());
  // The outer `*` opens the result, the inner one the optional. A missing token stays unset, which
  // `sync_token` reports differently from an empty one.
  if (*token) s.token = open_secret(std::move(**token), "token");
  auto revision = o->u64_or("revision", 0);
  if (!revision) return fail(revision.error());
  s.revision = *revision;
  auto sha = o->opt_text("configSha256");
  if (!sha) return fail(sha.error());
  s.configSha256 = std::move(*sha);
  auto synced = o->opt_text("lastSynced");
  if (!synced) return fail(synced.error());
  s.lastSynced = std::move(*synced);
  auto forced = o->u64_or("configForced", 0);
  if (!forced) return fail(forced.error());
  s.configForced = *forced;
  return s;
}

// Without `stored_token` the key is left out altogether, while an unset `configSha256` or
// `lastSynced` is written as null.
json::Value sync_link_to_json(const SyncLink& s, std::optional<std::string> stored_token) {
  json::Value o = json::Value::object();
  o["server"] = s.server;
  o["code"] = s.code;
  o["role"] = s.role == SyncRole::Owner ? "owner" : "follower";
  if (stored_token) o["token"] = std::move(*stored_token);
  o["revision"] = s.revision;
  o["configSha256"] = s.configSha256 ? json::Value(*s.configSha256) : json::Value(nullptr);
  o["lastSynced"] = s.lastSynced ? json::Value(*s.lastSynced) : json::Value(nullptr);
  o["configForced"] = s.configForced;
  return o;
}

json::Value texts_to_json(const std::vector<std::string>& list) {
  json::Value a = json::Value::array();
  for (const auto& t : list) a.push_back(t);
  return a;
}

// The members shared by the file form and the page form; the caller fills `sync` and
// `gameServer`, whose secrets differ between the two.
json::Value profile_json(const Profile& p, json::Value sync, json::Value game_server) {
  json::Value o = json::Value::object();
  o["id"] = p.id;
  o["name"] = p.name;
  o["createdAt"] = p.createdAt;
  json::Value mods = json::Value::array();
  for (const auto& m : p.mods) mods.push_back(mod_entry_to_json(m));
  o["mods"] = std::move(mods);
  o["sync"] = std::move(sync);
  o["gameServer"] = std::move(game_server);
  o["autoConnect"] = p.autoConnect;
  o["includeServerMods"] = p.includeServerMods;
  o["serverExclude"] = texts_to_json(p.serverExclude);
  return o;
}

}  // namespace

// Loading, saving and deleting all get their folder here, so a bad id fails before they touch the
// disk.
Result<fs::path> profile_dir(const fs::path& data_dir, std::string_view id) {
  if (!valid_id(id)) return fail(AppError::msg(kInvalidId));
  return data_dir / "profiles" / std::string(id);
}

// Keeps the password as the text it found, in an open `Secret`. Only profile.json holds it
// protected, so `read_profile_object` does the opening afterwards and other readers of this record
// need none.
Result<GameServer> read_game_server(const json::Value& v, json::Pos at) {
  auto o = json::Object::open(v, "struct GameServer", at);
  if (!o) return fail(o.error());
  GameServer g;
  auto address = o->text_or("address", "");
  if (!address) return fail(address.error());
  g.address = std::move(*address);
  auto password = o->text_or("password", "");
  if (!password) return fail(password.error());
  g.password = std::move(*password);
  return g;
}

Result<json::Value> game_server_to_json(const GameServer& g) {
  auto password = game_server_password(g);
  if (!password) return fail(password.error());
  return game_server_json(g.address, *password);
}

// The public constructors take their text as plain, so this is the way to set `unopened_`.
Secret Secret::unopened(std::string stored) {
  Secret s;
  s.text_ = std::move(stored);
  s.unopened_ = true;
  return s;
}

// The result is a reference, so the empty answer needs a string that outlives the call.
const std::string& Secret::stored() const {
  static const std::string none;
  return unopened_ ? text_ : none;
}

// Three outcomes: success holding nothing when the link has no token, the text of an open one, and
// an error for one that this key cannot open.
Result<std::optional<std::string>> sync_token(const SyncLink& link) {
  if (!link.token) return std::optional<std::string>();
  const std::string* plain = link.token->plain();
  if (!plain) return fail(AppError::msg(kTokenUnopened));
  return std::optional<std::string>(*plain);
}

Result<std::string> game_server_password(const GameServer& server) {
  const std::string* plain = server.password.plain();
  if (!plain) return fail(AppError::msg(kPasswordUnopened));
  return *plain;
}

// Takes the values as they stand; the limits on name, hash and size are checked separately by
// `validate_custom_file`.
Result<CustomFile> read_custom_file(const json::Value& v, json::Pos at) {
  auto o = json::Object::open(v, "struct CustomFile", at);
  if (!o) return fail(o.error());
  CustomFile c;
  auto name = o->text("file_name");
  if (!name) return fail(name.error());
  c.file_name = std::move(*name);
  auto sha = o->text("sha256");
  if (!sha) return fail(sha.error());
  c.sha256 = std::move(*sha);
  auto size = o->u64("size");
  if (!size) return fail(size.error());
  c.size = *size;
  return c;
}

json::Value custom_file_to_json(const CustomFile& c) {
  json::Value o = json::Value::object();
  o["file_name"] = c.file_name;
  o["sha256"] = c.sha256;
  o["size"] = c.size;
  return o;
}

json::Value mod_entry_to_json(const ModEntry& m) {
  json::Value o = json::Value::object();
  o["fullName"] = m.fullName;
  o["version"] = m.version;
  o["enabled"] = m.enabled;
  // The last three keys are written only when set: a missing one reads back as the same default.
  // `enabled` is written either way.
  if (m.custom) o["custom"] = custom_file_to_json(*m.custom);
  if (m.fromServer) o["fromServer"] = true;
  if (m.localExtra) o["localExtra"] = true;
  return o;
}

// Returns at the first field that fails, so a half-read profile never gets out; the order of the
// reads decides which error is reported.
Result<Profile> read_profile_object(const json::Value& v) {
  auto o = json::Object::open(v, "struct Profile");
  if (!o) return fail(o.error());
  Profile p;
  auto id = o->text("id");
  if (!id) return fail(id.error());
  p.id = std::move(*id);
  auto name = o->text("name");
  if (!name) return fail(name.error());
  p.name = std::move(*name);
  auto created = o->text("createdAt");
  if (!created) return fail(created.error());
  p.createdAt = std::move(*created);

  auto mods = o->records("mods", read_mod_entry);
  if (!mods) return fail(mods.error());
  p.mods = std::move(*mods);

  auto sync = o->opt_record("sync", read_sync_link);
  if (!sync) return fail(sync.error());
  p.sync = std::move(*sync);
  auto server = o->opt_record("gameServer", read_game_server);
  if (!server) return fail(server.error());
  // `read_game_server` made this an open secret around the raw text, so `plain()` is not null
  // here. The raw text is now opened, or kept as unopened if this key does not fit.
  if (*server) (*server)->password = open_secret(*(*server)->password.plain(), "password");
  p.gameServer = std::move(*server);
  // These fallbacks repeat the defaults in `Profile`; keep the two alike, or an older file and a
  // new profile would behave differently.
  auto auto_connect = o->boolean_or("autoConnect", true);
  if (!auto_connect) return fail(auto_connect.error());
  p.autoConnect = *auto_connect;
  auto include = o->boolean_or("includeServerMods", false);
  if (!include) return fail(include.error());
  p.includeServerMods = *include;
  auto exclude = o->texts_or("serverExclude");
  if (!exclude) return fail(exclude.error());
  p.serverExclude = std::move(*exclude);
  return p;
}

// Sealed texts go straight into the JSON; the secrets in `p` stay as they were, so the caller can
// go on using the profile after a save.
Result<std::string> profile_file_text(const Profile& p) {
  json::Value sync(nullptr);
  if (p.sync) {
    std::optional<std::string> token;
    if (p.sync->token) {
      auto sealed = seal(*p.sync->token, "token");
      if (!sealed) return fail(sealed.error());
      token = std::move(*sealed);
    }
    sync = sync_link_to_json(*p.sync, std::move(token));
  }
  json::Value server(nullptr);
  if (p.gameServer) {
    std::string password;
    // An empty password is written as "" without sealing. An unopened one never counts as
    // `empty()`, so it goes through `seal` and is written back as it was read.
    if (!p.gameServer->password.empty()) {
      auto sealed = seal(p.gameServer->password, "password");
      if (!sealed) return fail(sealed.error());
      password = std::move(*sealed);
    }
    server = game_server_json(p.gameServer->address, password);
  }
  return json::pretty(profile_json(p, std::move(sync), std::move(server)));
}

json::Value profile_to_reply_json(const Profile& p) {
  // `nullopt` withholds the token, so this form looks the same whether or not the link has one.
  json::Value sync = p.sync ? sync_link_to_json(*p.sync, std::nullopt) : json::Value(nullptr);
  // A password that cannot be opened here is never shown in its stored form.
  json::Value server(nullptr);
  if (p.gameServer) {
    const std::string* password = p.gameServer->password.plain();
    server = game_server_json(p.gameServer->address, password ? *password : std::string());
  }
  return profile_json(p, std::move(sync), std::move(server));
}

std::string to_profile_reply(const Profile& p) { return json::compact(profile_to_reply_json(p)); }

Result<Profile> load_profile(const fs::path& data_dir, std::string_view id) {
  auto dir = profile_dir(data_dir, id);
  if (!dir) return fail(dir.error());
  auto text = read_text_file(*dir / kProfileFileName);
  // Whatever kept the text from being read, the answer is "No such profile"; errors in the JSON
  // itself are passed on as they are.
  if (!text) return fail(AppError::msg(kNoSuchProfile));
  auto v = json::parse(*text);
  if (!v) return fail(v.error());
  return read_profile_object(*v);
}

Status rename_into_place(const fs::path& tmp, const fs::path& target) {
  std::error_code ec;
  // On POSIX this replaces an existing target in one step, but both paths must be on the same file
  // system, or it fails.
  fs::rename(tmp, target, ec);
  if (ec) return fail(AppError::io(ec));
  return {};
}

Status save_profile(const fs::path& data_dir, const Profile& p) {
  auto dir = profile_dir(data_dir, p.id);
  if (!dir) return fail(dir.error());
  std::error_code ec;
  // An existing folder is no error here, and a missing one is made again.
  fs::create_directories(*dir, ec);
  if (ec) return fail(AppError::io(ec));
  // The whole text is built before anything is written, so a secret that cannot be sealed leaves
  // the old profile.json alone.
  auto text = profile_file_text(p);
  if (!text) return fail(text.error());
  return write_profile_file(*dir, *text);
}

Status write_profile_file(const fs::path& dir, std::string_view text, bool flush) {
  // A link placed at either name is replaced, never written through.
  return below::write_atomic(dir, kProfileFileName, kProfileTmpFileName, text, flush);
}

Result<std::string> random_profile_id() {
  auto uuid = uuid_v4_hex();
  if (!uuid) return fail(uuid.error());
  // In a version-4 UUID the 13th hex digit is the fixed "4", so the first 12 are all random: 48
  // bits.
  return uuid->substr(0, kIdDigits);
}

namespace {

// A new profile (see `new_profile`); with `marker`, its folder is marked from before its
// first profile.json, and `marker` holds the marker file open.
Result<Profile> make_profile(const fs::path& data_dir, std::string_view name, const ProfileIdSource& draw_id,
                             const std::function<void(Profile&)>& prepare, UniqueFd* marker) {
  std::string_view trimmed = trim(name);
  if (trimmed.empty()) return fail(AppError::msg(kEnterName));
  fs::path profiles = data_dir / "profiles";
  std::error_code ec;
  fs::create_directories(profiles, ec);
  if (ec) return fail(AppError::io(ec));

  Profile p;
  // Claim the folder before writing into it: a drawn id that is already taken is drawn again.
  for (int attempt = 0;; ++attempt) {
    auto drawn = draw_id();
    if (!drawn) return fail(drawn.error());
    std::string id = std::move(*drawn);
    // Returns false without an error when the folder already exists, which tells a taken id from a
    // real failure. Creation is a single step, so two makers that draw the same id cannot both
    // claim it.
    if (fs::create_directory(profiles / id, ec)) {
      p.id = std::move(id);
      break;
    }
    if (ec) return fail(AppError::io(ec));
    // `attempt` starts at 0, so the loop gives up after 17 draws: the first and 16 repeats.
    if (attempt >= 16) return fail(AppError::io(std::make_error_code(std::errc::file_exists)));
  }
  // Marking and saving run as one step, so a failure in either is cleaned up in one place below.
  auto saved = [&]() -> Status {
    if (marker) {
      // The marker must be there before profile.json, or the listing could show a profile still
      // being made. A kill before this point leaves an empty folder, which
      // `remove_profile_leftovers` clears.
      auto file = below::create_file(profiles / p.id, kCreatingMarker, below::Existing::Fresh);
      if (!file) return fail(file.error());
      // Held while the maker lives; a file system without locks gives none.
      (void)::flock((*file)->get(), LOCK_EX | LOCK_NB);
      *marker = std::move(**file);
      crash_point("profile marked");
    }
    p.name = take_chars(trimmed, kMaxProfileName);
    p.createdAt = now_rfc3339();
    // Runs once the id, name and time are set, and before the save, so the first profile.json
    // already holds what it fills in. It must leave `id` alone: `save_profile` picks the folder by
    // it, not by the one claimed above.
    if (prepare) prepare(p);
    return save_profile(data_dir, p);
  }();
  if (!saved) {
    // The folder was made above for this profile alone; what stays, the next start removes.
    if (!below::remove(profiles, p.id)) note_left_behind();
    // The error of the marking or the save is the one reported, even if the removal failed as
    // well.
    return fail(saved.error());
  }
  crash_point("profile saved");
  return p;
}

}  // namespace

Result<Profile> new_profile(const fs::path& data_dir, std::string_view name, const ProfileIdSource& draw_id) {
  // With no marker, the profile is listed as soon as its first save is done.
  return make_profile(data_dir, name, draw_id, {}, nullptr);
}

Result<Profile> new_profile_in_making(const fs::path& data_dir, std::string_view name, ProfileMaking& making,
                                      const std::function<void(Profile&)>& prepare) {
  // Stays local until the profile exists: after a failure `making` is untouched and its destructor
  // has nothing to do.
  UniqueFd marker;
  auto p = make_profile(data_dir, name, random_profile_id, prepare, &marker);
  if (!p) return p;
  // From here on `making` owns the marker. It must not hold an earlier profile, whose marker file
  // would then be left behind.
  making.dir_ = data_dir / "profiles" / p->id;
  making.marker_ = std::move(marker);
  return p;
}

// The marker file is removed while `marker_` still holds its lock, since members are destroyed
// after this body. Closing it first would leave a moment in which `is_abandoned_creation` takes
// the profile for a dead maker's.
ProfileMaking::~ProfileMaking() {
  if (dir_.empty()) return;
  crash_point("profile made");
  // When this fails the marker stays, and the next holder of the profile lock takes the
  // profile for one whose maker was killed.
  if (!below::remove(dir_, kCreatingMarker)) note_left_behind();
}

void ProfileMaking::discard() {
  if (dir_.empty()) return;
  // Emptying `dir_` first makes the destructor, or a second call, do nothing. `dir` is
  // data_dir/profiles/<id>, so two steps up give the data folder again.
  const fs::path dir = std::exchange(dir_, fs::path());
  // The marker goes with the folder; a removal cut short leaves it, or a folder set aside.
  (void)delete_profile_folder(dir.parent_path().parent_path(), path_text(dir.filename()));
  // Let go only after the removal, so the folder is not seen as abandoned while it is being taken
  // away.
  marker_ = UniqueFd();
}

namespace {

// Whether `dir` is a folder the program named, holding the marker of a creation.
bool marks_creation(const fs::path& dir) {
  // Looks at presence, not at the lock: a marker left by a killed maker hides the folder from the
  // listing too.
  return is_drawn_id(path_text(dir.filename())) && below::exists(dir, kCreatingMarker);
}

}  // namespace

bool is_abandoned_creation(const fs::path& dir) {
  if (!is_drawn_id(path_text(dir.filename()))) return false;
  auto marker = below::open_read(dir, kCreatingMarker);
  // A marker that is missing or cannot be opened means "not abandoned", so in doubt the folder
  // stays.
  if (!marker || !*marker) return false;
  // The system drops a lock when its holder dies, so getting it means that the maker is gone, and
  // EWOULDBLOCK that it still lives. The lock belongs to the open file, not the process, so a
  // maker in this same process is seen too. Other errors, as on a file system without locks, count
  // as abandoned.
  return ::flock((**marker).get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

std::optional<std::string> profile_file_id(const fs::path& dir) {
  auto text = read_text_file(dir / kProfileFileName);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v) return std::nullopt;
  auto o = json::Object::open(*v, "struct Profile");
  if (!o) return std::nullopt;
  // Nothing after the id is read, so a file with a broken mod entry, which `load_profile` refuses,
  // still gives its id.
  auto id = o->text("id");
  if (!id) return std::nullopt;
  return std::move(*id);
}

Result<std::vector<Profile>> list_profiles(const fs::path& data_dir) {
  fs::path folder = data_dir / "profiles";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(AppError::io(ec));
  std::vector<Profile> out;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(AppError::io(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(AppError::io(ec));
    std::error_code kind_ec;
    // The separate error code keeps a vanished entry from ending the walk: it is just skipped.
    // Links to folders are followed here, unlike in `remove_profile_leftovers`.
    if (!it->is_directory(kind_ec)) continue;
    if (marks_creation(it->path())) continue;  // still being made
    // A folder named "<id>.deleting" fails here, since `profile_dir` refuses the dot.
    auto p = load_profile(data_dir, path_text(it->path().filename()));
    // A profile that does not load is left out quietly, so one damaged file does not hide the
    // others.
    if (p) out.push_back(std::move(*p));
  }
  // A failed `increment` turns the iterator into the end one, so the loop stops as if finished;
  // this check tells a walk cut short from a whole one.
  if (ec) return fail(AppError::io(ec));
  std::stable_sort(out.begin(), out.end(),
                   [](const Profile& a, const Profile& b) { return a.createdAt < b.createdAt; });
  return out;
}

Status delete_profile_folder(const fs::path& data_dir, std::string_view id) {
  auto dir = profile_dir(data_dir, id);
  if (!dir) return fail(dir.error());
  std::error_code ec;
  (void)fs::status(*dir, ec);
  if (ec) return {};  // nothing there: already gone
  const fs::path profiles = dir->parent_path();
  // The id "ab12" becomes "ab12.deleting" beside the original, so the move is a rename within one
  // folder.
  const std::string aside = std::string(id) + std::string(kDeletingSuffix);
  // What an earlier deletion of this id left goes first, so the name is free.
  Status done = below::remove(profiles, aside);
  // If the old remains cannot be cleared, the profile is not touched and that error is returned.
  if (done) {
    // This is the moment of deletion. If it fails, the profile is still whole; once it succeeds,
    // the listing no longer shows the profile, even when the removal below fails.
    if (auto ok = below::rename(profiles, dir->filename(), aside); !ok) return ok;
    done = below::remove(profiles, aside);
  }
  if (!done) note_left_behind();  // for the next start
  return done;
}

namespace {

// A folder that a creation made and then never finished: nothing in it but the temporary
// file of its first save, if even that.
bool unfinished_creation(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be read does not count as unfinished, so it is kept.
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::error_code kind_ec;
    // `is_regular_file` follows links, so a link to a file would pass without the `is_symlink`
    // test.
    if (it->path().filename() != kProfileTmpFileName || !it->is_regular_file(kind_ec) || it->is_symlink(kind_ec))
      return false;
  }
  // Reached by an empty folder too, which counts as unfinished. A walk that broke off gives false,
  // as it may have missed a file.
  return !ec;
}

}  // namespace

Status remove_profile_leftovers(const fs::path& data_dir) {
  const fs::path profiles = data_dir / "profiles";
  std::error_code ec;
  fs::directory_iterator it(profiles, ec);
  // Before the first profile there is no folder and nothing to clear; it is not created here.
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return fail(AppError::io(ec));
  // Names are collected first and removed after the walk, because it is unspecified whether a
  // running iterator still shows entries deleted meanwhile.
  std::vector<fs::path> leftovers;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(AppError::io(ec));
    std::error_code kind_ec;
    // A link is never ours to remove, whatever it leads to.
    if (it->is_symlink(kind_ec) || !it->is_directory(kind_ec)) continue;
    const std::string name = it->path().filename().native();
    // "3fa9c01be27d.deleting" has 21 characters; less the 9 of the suffix, 12 hex digits remain,
    // so it goes. "notes.deleting" leaves "notes" and stays. Testing the suffix first keeps the
    // subtraction from wrapping on short names.
    const bool aside =
        name.ends_with(kDeletingSuffix) && is_drawn_id(name.substr(0, name.size() - kDeletingSuffix.size()));
    // A folder that holds the creation marker is not matched here, since the marker is not the
    // temporary file; `is_abandoned_creation` is the test for those.
    if (aside || (is_drawn_id(name) && unfinished_creation(it->path()))) leftovers.emplace_back(name);
  }
  if (ec) return fail(AppError::io(ec));
  Status result;
  for (const fs::path& name : leftovers) {
    // One failed removal does not stop the others; `&& result` keeps the first error as the
    // answer.
    if (auto ok = below::remove(profiles, name); !ok && result) result = ok;
  }
  return result;
}

}  // namespace tovik
