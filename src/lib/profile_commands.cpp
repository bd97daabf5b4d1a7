/*
 * Serves the page's requests about whole profiles from the folders under `data_dir`. Arguments are
 * read before `profile_lock` is taken, so a malformed request never waits for it. Create and
 * rename work in a lambda called on the spot, which frees the lock before the reply is built.
 */
#include "lib/profile_commands.hpp"

#include <mutex>

#include "core/text.hpp"
#include "core/util.hpp"
#include "profile/profile.hpp"

namespace tovik {
namespace {

constexpr Text kEnterName{"Podaj nazwę profilu", "Enter a profile name"};

}  // namespace

Result<std::string> cmd_list_profiles(CommandContext& ctx, const Args&) {
  auto list = list_profiles(ctx.state.data_dir);
  if (!list) return fail(list.error());
  // Made an array up front, so having no profiles answers `[]` and not null.
  json::Value out = json::Value::array();
  for (const auto& p : *list) out.push_back(profile_to_reply_json(p));
  return json::compact(out);
}

Result<std::string> cmd_profile_path(CommandContext& ctx, const Args& args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  auto dir = profile_dir(ctx.state.data_dir, *id);
  if (!dir) return fail(dir.error());
  return json::compact(json::Value(path_text(*dir)));
}

Result<std::string> cmd_create_profile(CommandContext& ctx, const Args& args) {
  auto name = args.text("name");
  if (!name) return fail(name.error());
  Result<Profile> p = [&] {
    std::lock_guard<ProfileLock> lock(ctx.state.profile_lock);
    return new_profile(ctx.state.data_dir, *name);
  }();
  if (!p) return fail(p.error());
  return to_profile_reply(*p);
}

Result<std::string> cmd_rename_profile(CommandContext& ctx, const Args& args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  auto name = args.text("name");
  if (!name) return fail(name.error());
  // One lock spans load, change and save: if it were released in between, another holder's change
  // could be overwritten by this older copy.
  Result<Profile> p = [&]() -> Result<Profile> {
    std::lock_guard<ProfileLock> lock(ctx.state.profile_lock);
    // Loaded before the name is looked at: an unknown id answers "No such profile" first.
    auto loaded = load_profile(ctx.state.data_dir, *id);
    if (!loaded) return loaded;
    // Trimmed before it is checked and cut: blanks alone count as no name, and outer blanks use up
    // none of `kMaxProfileName`, so "  Raid  " is saved as "Raid".
    std::string_view trimmed = trim(*name);
    if (trimmed.empty()) return fail(AppError::msg(kEnterName));
    loaded->name = take_chars(trimmed, kMaxProfileName);
    if (auto saved = save_profile(ctx.state.data_dir, *loaded); !saved) return fail(saved.error());
    return loaded;
  }();
  if (!p) return fail(p.error());
  return to_profile_reply(*p);
}

Result<std::string> cmd_delete_profile(CommandContext& ctx, const Args& args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  // Held until the function returns, as no profile is left to build a reply from.
  std::lock_guard<ProfileLock> lock(ctx.state.profile_lock);
  if (auto deleted = delete_profile_folder(ctx.state.data_dir, *id); !deleted) return fail(deleted.error());
  return std::string("null");
}

}  // namespace tovik
