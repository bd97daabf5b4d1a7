// Starting the game: with a profile's mod loader (after the automatic sync of a linked
// profile) or without mods, through Steam when its program is set and present, else by the
// game's own executable.
//
// `launch_game` holds `profile_lock` only over the load, the automatic sync and the save
// after it; the loader files are copied and the process started without it, and a launch
// without mods never takes it.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "profile/profile.hpp"
#include "settings/settings.hpp"

namespace tovik {

inline constexpr std::string_view kGameExe = "valheim.exe";
inline constexpr std::string_view kSteamAppId = "892970";

// True when the profile folder's "doorstop_config.ini" contains "target_assembly" (case
// exact): the newer loader's argument names. A missing, unreadable or non-UTF-8 file reads
// as empty. The file is read again on every call.
[[nodiscard]] bool doorstop_uses_target_assembly(const std::filesystem::path& profile_dir);

// Loader arguments, newer or older style, pointing at the profile's target assembly.
[[nodiscard]] std::vector<std::string> doorstop_args(bool newer, std::string_view target_assembly);
// The search-path override for the profile's "unstripped_corlib" folder.
[[nodiscard]] std::vector<std::string> corlib_override_args(bool newer, std::string_view corlib_dir);
// Switches the loader off whichever style the game folder's loader speaks.
[[nodiscard]] std::vector<std::string> vanilla_loader_args();

// The game server a modded launch joins: the stored one when `autoConnect` is on.
[[nodiscard]] std::optional<GameServer> launch_target(const Profile& profile);
// "+connect" and the address, then "+password" and the password when there is one; nothing
// when the server does not pass the game-server rules, since its texts come from the
// sync server and end up as the game's arguments. A password that this user's key cannot
// open is an error: the game is never started with a wrong one.
[[nodiscard]] Result<std::vector<std::string>> connect_args(const std::optional<GameServer>& target);

// Steam (given only when set and present) with "-applaunch 892970" in the inherited working
// folder, else the game folder's executable in the game folder; then the loader and connect
// arguments.
[[nodiscard]] ProcessSpec game_process(const std::filesystem::path& game_dir,
                                       const std::optional<std::filesystem::path>& steam,
                                       const std::vector<std::string>& loader_args,
                                       const std::vector<std::string>& connect);

// Whether a loaded profile is synced before it is launched: linked, and a follower or an
// owner with the game-server layer on, while the `autoSync` setting is on.
[[nodiscard]] bool auto_sync_due(const Profile& profile, bool auto_sync);

// The automatic sync: brings `profile` in line with its sync server in memory (files in its
// folder may change) without saving it, and answers the full names of the custom mods left
// waiting for approval. The launch hands in its own for tests.
using LaunchSync = std::function<Result<std::vector<std::string>>(AppState& state, Profile& profile)>;
[[nodiscard]] Result<std::vector<std::string>> sync_before_launch(AppState& state, Profile& profile);

// Removes the temporary files that loader copies cut short by a kill left in the game
// folder of `settings`, by their exact names; nothing else there is touched.
[[nodiscard]] Status remove_loader_temporaries(const Settings& settings);

// The page's `launch_game`: starts the game with the profile, or without mods when
// `profile_id` is nullopt, and returns as soon as the process has started.
[[nodiscard]] Status launch_game(AppState& state, const std::optional<std::string>& profile_id,
                                 const LaunchSync& sync = sync_before_launch);

}  // namespace tovik
