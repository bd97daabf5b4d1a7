#include "lib/r2_commands.hpp"

#include <algorithm>
#include <mutex>

#include "core/blocking.hpp"
#include "core/text.hpp"
#include "install/config_snapshot.hpp"
#include "install/install.hpp"
#include "profile/profile.hpp"
#include "sync/r2_code.hpp"
#include "sync/r2_service.hpp"
#include "thunderstore/cache.hpp"

namespace tovik {
namespace {

constexpr Text kDownloadingCode{"Pobieram profil z kodu…", "Downloading the profile from the code…"};
constexpr Text kInvalidCode{"Nieprawidłowy kod r2modman", "Invalid r2modman code"};
constexpr Text kUnnamed{"Profil z kodu", "Profil z kodu"};  // one name in both languages

// The config files of a code, found under either prefix that managers write them with.
const std::vector<std::string> kConfigPrefixes{"BepInEx/config/", "config/"};

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

Result<std::string> r2_export_code(AppState& state, std::string_view profile_id) {
  auto profile = load_profile(state.data_dir, profile_id);
  if (!profile) return fail(profile.error());
  auto dir = profile_dir(state.data_dir, profile_id);
  if (!dir) return fail(dir.error());
  auto snapshot = run_blocking([&] { return config_snapshot_zip(*dir); });
  if (!snapshot) return fail(snapshot.error());

  // Custom mods are not on Thunderstore and other managers could not install them.
  std::vector<R2Mod> mods;
  for (const ModEntry& m : profile->mods) {
    if (m.custom) continue;
    if (auto r2 = r2_mod_from_entry(m)) mods.push_back(std::move(*r2));
  }
  auto code = build_r2_code(profile->name, mods, *snapshot);
  if (!code) return fail(code.error());
  return store_r2_code(*state.client, *code);
}

Result<Profile> r2_import_code(AppState& state, std::string_view code) {
  std::lock_guard<ProfileLock> lock(state.profile_lock);
  emit_progress(state, say(kDownloadingCode), 0, 0);
  const ProgressEnd ends(state);
  // The key becomes part of the service's address: only letters, digits and hyphens.
  const std::string_view key = trim(code);
  if (key.empty() || !std::all_of(key.begin(), key.end(), is_key_char)) return fail(AppError::msg(kInvalidCode));
  auto text = fetch_r2_code(*state.client, key);
  if (!text) return fail(text.error());
  auto parsed = parse_r2_code(*text);
  if (!parsed) return fail(parsed.error());
  auto index = thunderstore::ensure_index(state);
  if (!index) return fail(index.error());

  // Listed only once the command ends: an import that is killed leaves no profile.
  ProfileMaking making;
  auto profile =
      new_profile_in_making(state.data_dir, is_blank(parsed->profileName) ? say(kUnnamed) : parsed->profileName, making);
  if (!profile) return fail(profile.error());
  // The code's own list as it is: no dependencies resolved, no loader pack added.
  Status done = install_mods(state, *profile, std::move(parsed->mods), **index);
  if (done) {
    auto dir = profile_dir(state.data_dir, profile->id);
    if (!dir) {
      done = fail(dir.error());
    } else if (auto unpacked =
                   run_blocking([&] { return unpack_config_zip(*dir, parsed->archive, kConfigPrefixes, true); });
               !unpacked) {
      done = fail(unpacked.error());
    }
  }
  // A stop that cut the import short leaves what a kill leaves: no profile, rather than one
  // that looks whole.
  if (!done && state.client->stopped()) {
    making.discard();
    return fail(done.error());
  }
  // Saved after a failure too, so profile.json lists the mods whose files are in the folder.
  if (auto saved = save_profile(state.data_dir, *profile); !saved) return fail(saved.error());
  if (!done) return fail(done.error());
  return profile;
}

}  // namespace

Result<std::string> cmd_r2_export_code(CommandContext& ctx, const Args& args) {
  auto profile_id = args.text("profileId");
  if (!profile_id) return fail(profile_id.error());
  auto key = r2_export_code(ctx.state, *profile_id);
  if (!key) return fail(key.error());
  return json::compact(json::Value(*key));
}

Result<std::string> cmd_r2_import_code(CommandContext& ctx, const Args& args) {
  auto code = args.text("code");
  if (!code) return fail(code.error());
  auto profile = r2_import_code(ctx.state, *code);
  if (!profile) return fail(profile.error());
  return to_profile_reply(*profile);
}

}  // namespace tovik
