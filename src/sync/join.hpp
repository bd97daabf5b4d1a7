// Joining a shared profile with its code: a new follower profile, linked and brought in line
// with the owner's latest revision.
#pragma once
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "core/error.hpp"
#include "profile/profile.hpp"

namespace tovik {

// The canonical code: trimmed (Unicode white space), upper-cased by the full mapping of the
// root locale, every space and hyphen removed, then 4 to 16 ASCII letters or digits.
// Otherwise "Invalid profile code".
[[nodiscard]] Result<std::string> normalize_profile_code(std::string_view typed);

// The page's `sync_join`. Under `profile_lock` (taken before anything is checked): the
// address and the code checked, the shared profile read, a new profile named after it saved
// unlinked, linked as a follower, applied without approval of custom mods, saved again and
// "progress-done" sent; only then the apply's error, if any. Answers the saved profile.
[[nodiscard]] Result<Profile> sync_join(AppState& state, std::string_view server, std::string_view code);

}  // namespace tovik
