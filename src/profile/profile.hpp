// Profile records, their profile.json and the only ways to locate, read and write a profile.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

enum class SyncRole { Owner, Follower };

struct SyncLink {
  std::string server;
  std::string code;
  SyncRole role = SyncRole::Owner;
  std::optional<std::string> token;  // secret: protected at rest, never sent to the page
  uint64_t revision = 0;
  std::optional<std::string> configSha256;
  std::optional<std::string> lastSynced;
  uint64_t configForced = 0;
};

struct GameServer {
  std::string address;
  std::string password;  // secret: protected at rest when not empty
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

// data_dir/profiles/<id>, after checking the id rule. Touches no file.
[[nodiscard]] Result<std::filesystem::path> profile_dir(const std::filesystem::path& data_dir, std::string_view id);
[[nodiscard]] Result<Profile> load_profile(const std::filesystem::path& data_dir, std::string_view id);
[[nodiscard]] Status save_profile(const std::filesystem::path& data_dir, const Profile& p);

// The compact form for the page: no `token`, plain `password`.
[[nodiscard]] json::Value profile_to_reply_json(const Profile& p);
[[nodiscard]] json::Value mod_entry_to_json(const ModEntry& m);
[[nodiscard]] std::string to_profile_reply(const Profile& p);

}  // namespace tovik
