// Applying a shared profile: bringing a linked profile in line with its copy on the sync
// server, and the page's `sync_apply` around it.
//
// `apply_remote_profile` takes no lock and does not save: its callers (sync_apply, joining,
// the launch's automatic sync, the owner's server-layer setting) hold `profile_lock` for the
// whole call and save the profile afterwards, whatever it answered, so profile.json keeps
// describing what the run already did to the folder.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/error.hpp"
#include "profile/profile.hpp"

namespace tovik {

// Follower: the owner's mods and the game-server layer installed, removed and switched
// (the user's own extras and the direct dependencies they need stay, the latter marked as
// extras), custom files downloaded only when `approve_custom`, the owner's settings taken
// when they changed, then the game server and the link. Owner: only the layer, custom files
// included. The link moves to the server's revision last, only when every step worked.
// Answers the full names of the custom mods left waiting for approval (never any for an
// owner). A failure ends the run at once; what it did before stays.
[[nodiscard]] Result<std::vector<std::string>> apply_remote_profile(AppState& state, Profile& profile,
                                                                    bool approve_custom);

// Applies, saves whatever the apply answered, then sends "progress-done" (also after a failed
// save). Answers the saved profile, or the apply's error once it is saved, or the save's
// error. The caller holds `profile_lock`.
[[nodiscard]] Result<Profile> apply_and_save(AppState& state, Profile profile, bool approve_custom);

// The page's `sync_apply`: under `profile_lock`, loads, then `apply_and_save`.
[[nodiscard]] Result<Profile> sync_apply(AppState& state, std::string_view profile_id, bool approve_custom);

}  // namespace tovik
