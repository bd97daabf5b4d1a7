#include "sync/join.hpp"

#include <algorithm>
#include <mutex>

#include "core/text.hpp"
#include "settings/settings.hpp"
#include "sync/apply.hpp"
#include "sync/remote.hpp"

namespace tovik {

namespace {

constexpr Text kInvalidCode{"Nieprawidłowy kod profilu", "Invalid profile code"};

constexpr size_t kMinCode = 4;
constexpr size_t kMaxCode = 16;

bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

Result<std::string> normalize_profile_code(std::string_view typed) {
  std::string code = to_upper(trim(typed));
  std::erase_if(code, [](char c) { return c == ' ' || c == '-'; });
  if (code.size() < kMinCode || code.size() > kMaxCode || !std::all_of(code.begin(), code.end(), ascii_alnum)) {
    return fail(AppError::msg(kInvalidCode));
  }
  return code;
}

Result<Profile> sync_join(AppState& state, std::string_view server, std::string_view code) {
  std::lock_guard<ProfileLock> lock(state.profile_lock);
  auto base = normalize_server_url(server);
  if (!base) return fail(base.error());
  auto canonical = normalize_profile_code(code);
  if (!canonical) return fail(canonical.error());
  auto remote = fetch_remote_profile(*state.client, *base, *canonical);
  if (!remote) return fail(remote.error());

  // Listed only once the command ends: a join that is killed leaves no profile.
  ProfileMaking making;
  auto profile = new_profile_in_making(state.data_dir, remote->name, making, [&](Profile& p) {
    SyncLink& link = p.sync.emplace();
    link.server = std::move(*base);
    link.code = std::move(*canonical);
    link.role = SyncRole::Follower;
  });
  if (!profile) return fail(profile.error());
  auto joined = apply_and_save(state, std::move(*profile), /*approve_custom=*/false);
  // A stop that cut the join short leaves what a kill leaves: no profile, rather than one
  // that looks whole.
  if (!joined && state.client->stopped()) making.discard();
  return joined;
}

}  // namespace tovik
