// Placeholder until the profile store lands.
#include "profile/profile.hpp"

namespace tovik {

Result<std::filesystem::path> profile_dir(const std::filesystem::path& data_dir, std::string_view id) {
  return data_dir / "profiles" / std::string(id);
}
Result<Profile> load_profile(const std::filesystem::path&, std::string_view) {
  return fail(AppError::msg(std::string("not built yet")));
}
Status save_profile(const std::filesystem::path&, const Profile&) { return {}; }
json::Value profile_to_reply_json(const Profile&) { return json::Value::object(); }
json::Value mod_entry_to_json(const ModEntry&) { return json::Value::object(); }
std::string to_profile_reply(const Profile& p) { return json::compact(profile_to_reply_json(p)); }

}  // namespace tovik
