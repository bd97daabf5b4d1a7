// A sync server's answer read as a shared profile, its mods checked and compared with a
// follower's and an owner's profile. Whatever the bytes, reading fails cleanly as a network
// error or gives records the plans can use.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "sync/plan.hpp"
#include "sync/remote.hpp"

using namespace tovik;

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

Profile linked(SyncRole role, const RemoteProfile& remote) {
  Profile p;
  p.id = "fuzz";
  p.sync.emplace();
  p.sync->role = role;
  p.includeServerMods = role == SyncRole::Owner;
  // Half of the remote mods held locally, so the plans have both sides to compare.
  for (size_t i = 0; i < remote.mods.size(); i += 2) p.mods.push_back(remote_mod_to_entry(remote.mods[i]));
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto remote = read_remote_profile(body);
  if (!remote) {
    if (remote.error().kind() != ErrorKind::Http) broken("a body that does not read is not a network error");
    return 0;
  }
  (void)check_remote_mods(*remote);
  for (SyncRole role : {SyncRole::Follower, SyncRole::Owner}) {
    Profile p = linked(role, *remote);
    SyncStatus s = make_sync_status(p, *p.sync, *remote, std::string(64, '0'));
    if (s.serverMods.size() != remote->server_mods.size()) broken("a server mod left out of the summary");
    if (role == SyncRole::Follower && !s.serverPlan.empty()) broken("a follower with a server plan");
    (void)json::compact(sync_status_to_json(s));
  }
  return 0;
}
