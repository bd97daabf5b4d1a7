/*
 * Changes which game-server mods an owner shares. The request is checked in full before the
 * profile changes, and the sync server gets the choice before the disk does, so a refusal or a
 * failed publication leaves the saved profile as it was.
 */
#include "sync/server_layer.hpp"

#include <mutex>
#include <utility>

#include "install/mod_files.hpp"
#include "sync/apply.hpp"
#include "sync/publish.hpp"

namespace tovik {

namespace {

constexpr Text kOwnerSetsLayer{"Mody z serwera gry ustawia właściciel udostępnionego profilu",
                               "Game server mods are set by the owner of the shared profile"};

}  // namespace

Result<Profile> set_server_layer(AppState& state, std::string_view profile_id, bool include,
                                 std::vector<std::string> exclude) {
  std::lock_guard<ProfileLock> lock(state.profile_lock);
  auto profile = load_profile(state.data_dir, profile_id);
  if (!profile) return fail(profile.error());
  if (!profile->sync || profile->sync->role != SyncRole::Owner) return fail(AppError::msg(kOwnerSetsLayer));
  // One bad name refuses the whole list, before `profile` is changed, so no part of the choice is
  // taken.
  for (const std::string& name : exclude) {
    if (auto ok = check_full_name(name); !ok) return fail(ok.error());
  }
  profile->includeServerMods = include;
  profile->serverExclude = std::move(exclude);

  if (auto ok = publish_profile(state, *profile, false); !ok) return fail(ok.error());
  // The server holds the new choice now; the copy on disk follows before anything else.
  if (auto saved = save_profile(state.data_dir, *profile); !saved) return fail(saved.error());

  return apply_and_save(state, std::move(*profile), true);
}

}  // namespace tovik
