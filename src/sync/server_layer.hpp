// The owner's choice of the game-server layer: whether the mods the sync server finds on the
// profile's game server join the shared profile, and which of them stay out.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/error.hpp"
#include "profile/profile.hpp"

namespace tovik {

// The page's `set_server_layer`: under `profile_lock`, an owner's profile takes the choice,
// publishes it (the config not pushed) and is saved; the layer is then applied to the
// owner's own copy (custom files approved) and the profile saved again whatever the apply
// answered, before "progress-done". A failed publication saves nothing and sends no event.
[[nodiscard]] Result<Profile> set_server_layer(AppState& state, std::string_view profile_id, bool include,
                                               std::vector<std::string> exclude);

}  // namespace tovik
