// What differs between a linked profile and its shared copy: the plans that bring one list
// of mods in line with another, and the status that `sync_check` answers.
//
// Names compare as exact bytes (letter case counts, nothing trimmed); plans keep the order
// of the lists they come from. The plan functions are pure and never fail.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_state.hpp"
#include "core/json.hpp"
#include "profile/profile.hpp"
#include "sync/remote.hpp"

namespace tovik {

struct SyncPlan {
  std::vector<ModEntry> install;    // target entries missing, or held in another form
  std::vector<std::string> remove;  // current names the target does not name
  std::vector<ModEntry> toggle;     // target entries held in the same form but switched the other way
  [[nodiscard]] bool empty() const { return install.empty() && remove.empty() && toggle.empty(); }
};

struct ServerModSummary {
  std::string fullName;
  std::string version;
  std::string source;  // "thunderstore" when the server names none
  bool excluded = false;
  std::optional<std::string> fileName;
};

struct SyncStatus {
  std::string remoteName;
  uint64_t remoteRevision = 0;
  uint64_t localRevision = 0;
  std::string updatedAt;
  SyncPlan plan;
  bool configChanged = false;
  bool serverChanged = false;
  SyncPlan serverPlan;
  std::optional<ServerLayer> serverLayer;
  std::vector<ServerModSummary> serverMods;
  std::string state;
  bool upToDate = false;
};

// A ModEntry with the remote mod's name, version, switch and custom record; no flags.
[[nodiscard]] ModEntry remote_mod_to_entry(const RemoteMod& mod);
[[nodiscard]] std::vector<ModEntry> remote_mods_to_entries(const std::vector<RemoteMod>& mods);

// False for an excluded mod and for one whose name `names` already holds.
[[nodiscard]] bool server_mod_wanted(const std::vector<ModEntry>& names, const RemoteMod& mod);
// The wanted server mods, in the server's order, as entries marked `fromServer`.
[[nodiscard]] std::vector<ModEntry> server_layer_entries(const std::vector<RemoteMod>& server_mods,
                                                         const std::vector<ModEntry>& names);

struct ModLists {
  std::vector<ModEntry> current;
  std::vector<ModEntry> target;
};

// Follower (or unlinked): every mod but the local extras, against the layer's wanted mods
// followed by the owner's mods. Owner: the layer's mods, against the wanted server mods
// (only with `includeServerMods`; the owner's other mods shadow them).
[[nodiscard]] ModLists plan_mod_lists(const Profile& profile, const RemoteProfile& remote);
[[nodiscard]] SyncPlan diff_mod_lists(const std::vector<ModEntry>& current, const std::vector<ModEntry>& target);

// Writes `key`: {"install":[...],"remove":[...],"toggle":[...]} into a JSON object.
void write_plan_field(json::Value& object, std::string_view key, const SyncPlan& plan);
[[nodiscard]] json::Value sync_status_to_json(const SyncStatus& status);

// The status from a loaded, linked profile and its shared copy. `config_sha256` is the hash
// of the owner's fresh config snapshot (unused for a follower).
[[nodiscard]] SyncStatus make_sync_status(const Profile& profile, const SyncLink& link, const RemoteProfile& remote,
                                          const std::optional<std::string>& config_sha256);

// Reads the profile and its shared copy afresh and compares them; for an owner also a fresh
// config snapshot. Takes no lock and writes nothing.
[[nodiscard]] Result<SyncStatus> sync_check(const AppState& state, std::string_view profile_id);

}  // namespace tovik
