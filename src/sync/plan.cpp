/*
 * Works out how a local profile differs from its copy on the sync server and reports that as a
 * status object with a JSON form. Two lists are built first, the mods the sync governs now and the
 * mods it wants, and comparing them by full name yields what to install, remove and switch.
 * apply_remote_profile uses the same two steps to change the folder, so a rule altered here alters
 * both the report and the apply. Nothing here writes to the profile; the check only loads it,
 * fetches the remote copy and compares.
 */
#include "sync/plan.hpp"

#include <algorithm>

#include "core/util.hpp"
#include "install/config_snapshot.hpp"

namespace tovik {

namespace {

// Two absent records are equal, while one absent and one present differ, so a mod that turns from
// a package into a custom file counts as changed.
bool same_custom(const std::optional<CustomFile>& a, const std::optional<CustomFile>& b) {
  if (!a || !b) return !a && !b;
  return a->size == b->size && a->file_name == b->file_name && a->sha256 == b->sha256;
}

// `localExtra` is not part of the form: a follower's copy of an owner's mod never has it.
bool same_form(const ModEntry& a, const ModEntry& b) {
  // The enabled flag is left out on purpose: diff_mod_lists tests it separately, so a mod that was
  // merely switched is not installed again.
  return a.version == b.version && same_custom(a.custom, b.custom) && a.fromServer == b.fromServer;
}

// The pointer refers into the list, so it holds only while that list lives and is not changed.
// With duplicate names the first entry wins.
const ModEntry* first_named(const std::vector<ModEntry>& list, std::string_view name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const ModEntry& m) { return m.fullName == name; });
  return it == list.end() ? nullptr : &*it;
}

template <class Pred>
std::vector<ModEntry> mods_where(const Profile& profile, Pred pred) {
  std::vector<ModEntry> out;
  std::copy_if(profile.mods.begin(), profile.mods.end(), std::back_inserter(out), pred);
  return out;
}

bool same_game_server(const std::optional<GameServer>& a, const std::optional<GameServer>& b) {
  if (!a || !b) return !a && !b;
  return a->address == b->address && a->password == b->password;
}

json::Value entries_json(const std::vector<ModEntry>& entries) {
  json::Value out = json::Value::array();
  for (const ModEntry& m : entries) out.push_back(mod_entry_to_json(m));
  return out;
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

// Leaves fromServer and localExtra at their defaults; server_layer_entries sets the former
// afterwards for mods of the server layer.
ModEntry remote_mod_to_entry(const RemoteMod& mod) {
  ModEntry e;
  e.fullName = mod.full_name;
  e.version = mod.version;
  e.enabled = mod.enabled;
  e.custom = mod.custom;
  return e;
}

std::vector<ModEntry> remote_mods_to_entries(const std::vector<RemoteMod>& mods) {
  std::vector<ModEntry> out;
  out.reserve(mods.size());
  for (const RemoteMod& m : mods) out.push_back(remote_mod_to_entry(m));
  return out;
}

// A mod already present in the given names takes precedence over the server layer's mod of the
// same name, whatever their versions.
bool server_mod_wanted(const std::vector<ModEntry>& names, const RemoteMod& mod) {
  if (mod.excluded) return false;
  return first_named(names, mod.full_name) == nullptr;
}

std::vector<ModEntry> server_layer_entries(const std::vector<RemoteMod>& server_mods,
                                           const std::vector<ModEntry>& names) {
  std::vector<ModEntry> out;
  for (const RemoteMod& m : server_mods) {
    if (!server_mod_wanted(names, m)) continue;
    out.push_back(remote_mod_to_entry(m));
    out.back().fromServer = true;
  }
  return out;
}

// A follower's sync governs everything except the user's extras; an owner's governs only the
// server layer. A profile without a link is planned as a follower's. Since extras are absent from
// the current list, an extra that the target also names lands in the install list.
ModLists plan_mod_lists(const Profile& profile, const RemoteProfile& remote) {
  ModLists lists;
  if (!profile.sync || profile.sync->role == SyncRole::Follower) {
    lists.current = mods_where(profile, [](const ModEntry& m) { return !m.localExtra; });
    std::vector<ModEntry> names = remote_mods_to_entries(remote.mods);
    // Must come before the move below, because it still reads the names that the move empties.
    lists.target = server_layer_entries(remote.server_mods, names);
    lists.target.insert(lists.target.end(), std::make_move_iterator(names.begin()),
                        std::make_move_iterator(names.end()));
    return lists;
  }
  lists.current = mods_where(profile, [](const ModEntry& m) { return m.fromServer; });
  // With the layer switched off the target stays empty, so the diff removes each mod that came
  // from the server.
  if (profile.includeServerMods) {
    lists.target =
        server_layer_entries(remote.server_mods, mods_where(profile, [](const ModEntry& m) { return !m.fromServer; }));
  }
  return lists;
}

// Each target mod lands in at most one list. With A 1.0 on, B on and D in current, and A 1.1 off,
// B off and C in target, A and C are installed, B is toggled and D is removed. A's switch needs no
// toggle, as the install entry carries the wanted state.
SyncPlan diff_mod_lists(const std::vector<ModEntry>& current, const std::vector<ModEntry>& target) {
  SyncPlan plan;
  for (const ModEntry& t : target) {
    const ModEntry* c = first_named(current, t.fullName);
    if (!c || !same_form(*c, t)) {
      plan.install.push_back(t);
    } else if (c->enabled != t.enabled) {
      plan.toggle.push_back(t);
    }
  }
  for (const ModEntry& c : current) {
    if (!first_named(target, c.fullName)) plan.remove.push_back(c.fullName);
  }
  return plan;
}

void write_plan_field(json::Value& object, std::string_view key, const SyncPlan& plan) {
  json::Value p = json::Value::object();
  p["install"] = entries_json(plan.install);
  json::Value remove = json::Value::array();
  for (const auto& name : plan.remove) remove.push_back(name);
  p["remove"] = std::move(remove);
  p["toggle"] = entries_json(plan.toggle);
  object[std::string(key)] = std::move(p);
}

json::Value sync_status_to_json(const SyncStatus& s) {
  json::Value o = json::Value::object();
  o["remoteName"] = s.remoteName;
  o["remoteRevision"] = s.remoteRevision;
  o["localRevision"] = s.localRevision;
  o["updatedAt"] = s.updatedAt;
  write_plan_field(o, "plan", s.plan);
  o["configChanged"] = s.configChanged;
  o["serverChanged"] = s.serverChanged;
  write_plan_field(o, "serverPlan", s.serverPlan);
  if (s.serverLayer) {
    json::Value layer = json::Value::object();
    layer["enabled"] = s.serverLayer->enabled;
    layer["error"] = optional_text(s.serverLayer->error);
    o["serverLayer"] = std::move(layer);
  } else {
    // The key is written as null rather than left out when the server sent no layer.
    o["serverLayer"] = nullptr;
  }
  json::Value mods = json::Value::array();
  for (const ServerModSummary& m : s.serverMods) {
    json::Value item = json::Value::object();
    item["fullName"] = m.fullName;
    item["version"] = m.version;
    item["source"] = m.source;
    item["excluded"] = m.excluded;
    item["fileName"] = optional_text(m.fileName);
    mods.push_back(std::move(item));
  }
  o["serverMods"] = std::move(mods);
  o["state"] = s.state;
  o["upToDate"] = s.upToDate;
  return o;
}

SyncStatus make_sync_status(const Profile& profile, const SyncLink& link, const RemoteProfile& remote,
                            const std::optional<std::string>& config_sha256) {
  const bool owner = link.role == SyncRole::Owner;
  SyncStatus s;
  s.remoteName = remote.name;
  s.remoteRevision = remote.revision;
  s.localRevision = link.revision;
  s.updatedAt = remote.updated_at;

  ModLists lists = plan_mod_lists(profile, remote);
  if (owner) {
    // Compares the owner's own mods with the server's list as the target, so a mod added locally
    // but not on the server shows up under remove. The layer's mods are kept out here and compared
    // in serverPlan.
    auto own = mods_where(profile, [](const ModEntry& m) { return !m.fromServer && !m.localExtra; });
    s.plan = diff_mod_lists(own, remote_mods_to_entries(remote.mods));
    s.serverPlan = diff_mod_lists(lists.current, lists.target);
    // Without a hash of pushed settings on the server the owner's settings count as changed.
    s.configChanged = !(remote.config_forced_sha256 && config_sha256 && *remote.config_forced_sha256 == *config_sha256);
  } else {
    s.plan = diff_mod_lists(lists.current, lists.target);
    // Compares counters, not hashes: with 3 on the server and 2 in the link there are newly pushed
    // settings, and with equal numbers there are none.
    s.configChanged = remote.config_forced > link.configForced;
  }
  s.serverChanged = !same_game_server(profile.gameServer, remote.game_server);
  // A missing layer counts as switched off. For a follower this is always true, since
  // includeServerMods matters only to an owner.
  const bool layer_agrees =
      !owner || (remote.server_layer ? remote.server_layer->enabled : false) == profile.includeServerMods;

  s.serverLayer = remote.server_layer;
  for (const RemoteMod& m : remote.server_mods) {
    s.serverMods.push_back({m.full_name, m.version, m.source.value_or("thunderstore"), m.excluded,
                            m.custom ? std::optional<std::string>(m.custom->file_name) : std::nullopt});
  }
  s.state = remote.state;
  // The revisions play no part: a profile whose content matches is up to date even when its
  // revision number lags behind.
  s.upToDate = s.plan.empty() && s.serverPlan.empty() && !s.configChanged && !s.serverChanged && layer_agrees;
  return s;
}

Result<SyncStatus> sync_check(const AppState& state, std::string_view profile_id) {
  auto profile = load_profile(state.data_dir, profile_id);
  if (!profile) return fail(profile.error());
  auto link = require_sync_link(*profile);
  if (!link) return fail(link.error());
  auto remote = fetch_remote_profile(*state.client, (*link)->server, (*link)->code);
  if (!remote) return fail(remote.error());

  std::optional<std::string> config_sha256;
  // Only an owner's status uses the hash of the local settings, so a follower is spared the
  // snapshot. For an owner a failed snapshot fails the whole check.
  if ((*link)->role == SyncRole::Owner) {
    auto dir = profile_dir(state.data_dir, profile->id);
    if (!dir) return fail(dir.error());
    auto snapshot = spawn_config_snapshot(*dir).wait();
    if (!snapshot) return fail(snapshot.error());
    config_sha256 = sha256_hex(*snapshot);
  }
  return make_sync_status(*profile, **link, *remote, config_sha256);
}

}  // namespace tovik
