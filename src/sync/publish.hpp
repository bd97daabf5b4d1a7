// The owner's side of a shared profile: registering a profile on the sync server, publishing
// its revisions (mod list, config snapshot, custom mod files), and the game-server layer
// choice that travels with them.
//
// The owner's token is the one credential of the sync server's API: it goes only into the
// bearer header of the two uploads (custom files and the profile), never into a log, an
// error text or an answer to the page. The commands hold `profile_lock` for their whole
// body, requests included; `publish_profile` takes no lock and leaves saving to its caller.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/error.hpp"
#include "profile/profile.hpp"

namespace tovik {

// The registration's answer: the new shared profile's code and the owner's token.
struct Created {
  std::string code;
  std::string token;
};

// Reads a registration answer strictly. An empty code, or a token that could not stand in
// an Authorization header (empty, or anything outside visible ASCII), makes it unreadable
// like a body of another shape: the HTTP client's decoding error, without the token's text.
[[nodiscard]] Result<Created> read_created(std::string_view body);

// Reads the file list's answer {"files": [sha256, ...]} strictly; errors as `read_created`.
[[nodiscard]] Result<std::vector<std::string>> read_files_list(std::string_view body);

// The manifest of a publication as sent: compact JSON, every object's keys sorted. The pack
// is every mod with neither `fromServer` nor `localExtra`, in the profile's order. Fails only
// for a game-server password that this user's key cannot open.
[[nodiscard]] Result<std::string> publish_manifest_text(const Profile& profile, bool push_config);

// Sends the profile's current state as its next revision: the custom files of the pack and
// of the game-server layer that the server lacks, then the manifest with a fresh config
// snapshot. On success the link's revision, configForced, configSha256 and lastSynced come
// from this publication; on failure the profile is left as it was. Needs a token.
[[nodiscard]] Status publish_profile(AppState& state, Profile& profile, bool push_config);

// The page's commands. Each takes `profile_lock`, loads the profile, works, saves and
// answers the saved profile.

// Publishes an owner's profile; nothing is written when the publication fails.
[[nodiscard]] Result<Profile> sync_publish(AppState& state, std::string_view profile_id, bool push_config);

// Registers an unlinked profile on the `syncServer` of the settings, links it as the owner's
// (saved at once), then publishes it with its config pushed and saves again. A failed
// publication leaves the profile linked at revision 0.
[[nodiscard]] Result<Profile> sync_share(AppState& state, std::string_view profile_id);

}  // namespace tovik
