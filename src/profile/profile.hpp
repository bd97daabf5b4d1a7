// Profile records, their profile.json and the only ways to locate, read and write a profile.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/confined.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace tovik {

struct CustomFile {
  std::string file_name;
  std::string sha256;
  uint64_t size = 0;
};

struct ModEntry {
  std::string fullName;
  std::string version;
  bool enabled = true;
  std::optional<CustomFile> custom;
  bool fromServer = false;
  bool localExtra = false;
};

// A secret of the user (a sync token, a game-server password). In memory it is the plain
// text; when this user's key cannot open the protected text stored in profile.json (a
// profile from another computer, a lost or reset key), it keeps that stored text exactly,
// so the next save writes it back unchanged, and it is never sent anywhere nor shown.
class Secret {
 public:
  Secret() = default;
  Secret(std::string plain) : text_(std::move(plain)) {}
  Secret(const char* plain) : text_(plain) {}
  // The protected text as it was read, which this user's key could not open.
  [[nodiscard]] static Secret unopened(std::string stored);

  [[nodiscard]] bool is_open() const { return !unopened_; }
  // The plain text; nothing when it cannot be opened here.
  [[nodiscard]] const std::string* plain() const { return unopened_ ? nullptr : &text_; }
  // The stored form of an unopened secret; empty for an open one.
  [[nodiscard]] const std::string& stored() const;
  // An open secret without text.
  [[nodiscard]] bool empty() const { return !unopened_ && text_.empty(); }

  bool operator==(const Secret&) const = default;

 private:
  std::string text_;
  bool unopened_ = false;
};

enum class SyncRole { Owner, Follower };

struct SyncLink {
  std::string server;
  std::string code;
  SyncRole role = SyncRole::Owner;
  std::optional<Secret> token;  // protected at rest, never sent to the page; see `sync_token`
  uint64_t revision = 0;
  std::optional<std::string> configSha256;
  std::optional<std::string> lastSynced;
  uint64_t configForced = 0;
};

struct GameServer {
  std::string address;
  Secret password;  // protected at rest when not empty; see `game_server_password`
};

struct Profile {
  std::string id;
  std::string name;
  std::string createdAt;
  std::vector<ModEntry> mods;
  std::optional<SyncLink> sync;
  std::optional<GameServer> gameServer;
  bool autoConnect = true;
  bool includeServerMods = false;
  std::vector<std::string> serverExclude;
};

// The profile's own files in its folder.
inline constexpr std::string_view kProfileFileName = "profile.json";
inline constexpr std::string_view kProfileTmpFileName = "profile.json.tmp";

// The longest profile name the program makes, in characters.
inline constexpr size_t kMaxProfileName = 60;

// The owner's sync token as plain text (nothing when the link holds none), or a clear error
// when this user's key cannot open it: it is never used in its stored form.
[[nodiscard]] Result<std::optional<std::string>> sync_token(const SyncLink& link);
// The game server's password as plain text, or a clear error when it cannot be opened here.
[[nodiscard]] Result<std::string> game_server_password(const GameServer& server);

// data_dir/profiles/<id>, after checking the id rule. Touches no file.
[[nodiscard]] Result<std::filesystem::path> profile_dir(const std::filesystem::path& data_dir, std::string_view id);
[[nodiscard]] Result<Profile> load_profile(const std::filesystem::path& data_dir, std::string_view id);
// Writes profile.json.tmp, then renames it over profile.json: a reader sees the old or the
// new file whole, and a failed save leaves the old one as it was.
[[nodiscard]] Status save_profile(const std::filesystem::path& data_dir, const Profile& p);
// Writes `text` (`profile_file_text` of a profile) as the profile.json of the profile folder
// `dir`, the way `save_profile` does; without `flush`, the file is not flushed to the disk.
[[nodiscard]] Status write_profile_file(const std::filesystem::path& dir, std::string_view text, bool flush = true);
// Renames a finished temporary file over its target.
[[nodiscard]] Status rename_into_place(const std::filesystem::path& tmp, const std::filesystem::path& target);

// 12 lower-case hex digits of a random version-4 UUID.
[[nodiscard]] Result<std::string> random_profile_id();
using ProfileIdSource = std::function<Result<std::string>()>;

// A new profile named by the trimmed name cut to 60 characters, with a fresh id, already
// saved. An id whose folder exists is drawn again (at most 16 more times), so no profile is
// ever overwritten. A failed save leaves no folder.
[[nodiscard]] Result<Profile> new_profile(const std::filesystem::path& data_dir, std::string_view name,
                                          const ProfileIdSource& draw_id = random_profile_id);

// A file in a profile folder while a join or an import is still making that profile.
inline constexpr std::string_view kCreatingMarker = ".tovik-creating";

// Held by the command that makes a profile and fills it before anyone may see it (a join, an
// import). While it lives the new folder holds the marker, locked: the listing skips the
// folder, and a creation whose maker was killed is removed whole by the next holder of the
// profile lock (`is_abandoned_creation`). When it goes the marker goes, and the profile is
// listed as its maker left it, also after an ordinary failure. The marker counts only in a
// folder named by an id of the shape the program draws: only the program puts it there, and
// a user's copy of a folder carries it along.
class ProfileMaking {
 public:
  ProfileMaking() = default;
  ProfileMaking(const ProfileMaking&) = delete;
  ProfileMaking& operator=(const ProfileMaking&) = delete;
  ~ProfileMaking();

  // Takes the profile away whole instead, as a kill would have left no profile: for a making
  // that the program's stop cut short. What cannot be removed now keeps the marker, for the
  // next holder of the profile lock.
  void discard();

 private:
  friend Result<Profile> new_profile_in_making(const std::filesystem::path&, std::string_view, ProfileMaking&,
                                               const std::function<void(Profile&)>&);
  std::filesystem::path dir_;
  UniqueFd marker_;
};

// `new_profile` for a profile that `making` marks until it goes; `prepare` fills the profile
// before its first save (a join's link).
[[nodiscard]] Result<Profile> new_profile_in_making(const std::filesystem::path& data_dir, std::string_view name,
                                                    ProfileMaking& making,
                                                    const std::function<void(Profile&)>& prepare = {});
// Whether the profile folder `dir` holds the marker of a creation whose maker is gone.
[[nodiscard]] bool is_abandoned_creation(const std::filesystem::path& dir);

// The id that the profile.json in the profile folder `dir` names, read without the rest of
// the record; nothing when there is none to read.
[[nodiscard]] std::optional<std::string> profile_file_id(const std::filesystem::path& dir);

// Every profile that loads, oldest createdAt first (stable); creates the profiles folder.
// A profile still being made is not listed.
[[nodiscard]] Result<std::vector<Profile>> list_profiles(const std::filesystem::path& data_dir);

// A profile folder on its way out is first renamed to its id and this suffix: no id holds a
// dot, so the listing never takes it for a profile.
inline constexpr std::string_view kDeletingSuffix = ".deleting";

// Deletes the profile's folder with everything in it: moved aside first, then removed, so a
// removal cut short (the program killed, a file in use) leaves no half-emptied folder that
// looks like a profile, and the next start removes the rest. A missing folder is no error.
[[nodiscard]] Status delete_profile_folder(const std::filesystem::path& data_dir, std::string_view id);

// Removes what a deletion or a creation cut short left in the profiles folder, by the names
// the program gives: folders moved aside for deletion ("<id>.deleting"), and folders named
// by an id that hold nothing but a creation's profile.json.tmp (or nothing at all), where
// the id has the shape of the ids the program draws. Anything else stays, a profile.json
// that does not load included: that is the user's. Meant for start-up, under `profile_lock`.
[[nodiscard]] Status remove_profile_leftovers(const std::filesystem::path& data_dir);

// The pretty text written to profile.json, secrets in protected form.
[[nodiscard]] Result<std::string> profile_file_text(const Profile& p);
// Reads a parsed profile.json by its rules (unknown keys skipped, duplicates and missing
// required keys refused); protected secrets come back as plain text, or unopened (their
// stored text kept as it is) when this user's key cannot open them.
[[nodiscard]] Result<Profile> read_profile_object(const json::Value& v);

// GameServer and CustomFile travel in the same form in profile.json, in answers and in the
// sync server's records; `password` here is the plain text, so a password that cannot be
// opened here is an error rather than sent in any other form.
[[nodiscard]] Result<GameServer> read_game_server(const json::Value& v, json::Pos at = {});
[[nodiscard]] Result<json::Value> game_server_to_json(const GameServer& g);
[[nodiscard]] Result<CustomFile> read_custom_file(const json::Value& v, json::Pos at = {});
[[nodiscard]] json::Value custom_file_to_json(const CustomFile& c);

// The form for the page (compact): no `token`, plain `password` ("" when it cannot be
// opened here).
[[nodiscard]] json::Value profile_to_reply_json(const Profile& p);
[[nodiscard]] json::Value mod_entry_to_json(const ModEntry& m);
[[nodiscard]] std::string to_profile_reply(const Profile& p);

}  // namespace tovik
