// The strict JSON reader with the two records the program keeps: profile.json and
// settings.json. A record that reads must write back to a text that reads the same.
#include "core/json.hpp"
#include "profile/profile.hpp"
#include "profile/secrets.hpp"
#include "settings/settings.hpp"
#include "support.hpp"

using namespace tovik;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Secrets are sealed with a key of the fuzz run, never the user's.
  secrets::set_key_file(fuzz::scratch() / "secrets.key");
  return 0;
}

namespace {

std::string reply_text(const Profile& p) { return json::compact(profile_to_reply_json(p)); }

void round_trip_profile(const Profile& p) {
  auto text = profile_file_text(p);
  if (!text) return;  // a secret that cannot be sealed is refused, not written
  auto again = json::parse(*text);
  if (!again) fuzz::broken("a written profile.json does not parse", again.error().detail() + "\n" + *text);
  auto back = read_profile_object(*again);
  if (!back) fuzz::broken("a written profile.json does not read", back.error().detail() + "\n" + *text);
  if (reply_text(*back) != reply_text(p)) fuzz::broken("profile.json reads back different", *text);
  auto token = [](const Profile& x) { return x.sync ? x.sync->token : std::nullopt; };
  if (token(*back) != token(p)) fuzz::broken("the sync token reads back different", *text);
}

void round_trip_settings(const Settings& s) {
  std::string text = json::pretty(settings_to_json(s));
  auto again = json::parse(text);
  if (!again) fuzz::broken("a written settings.json does not parse", again.error().detail() + "\n" + text);
  auto back = read_settings_object(*again);
  if (!back) fuzz::broken("a written settings.json does not read", back.error().detail() + "\n" + text);
  if (json::pretty(settings_to_json(*back)) != text) fuzz::broken("settings.json reads back different", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = json::parse(fuzz::as_text(data, size));
  if (!v) {
    if (v.error().detail().find(" at line ") == std::string::npos)
      fuzz::broken("a fault without its place", v.error().detail());
    return 0;
  }
  // What was read passes on unchanged once the reader's bookkeeping is gone.
  std::string clean = json::compact(json::clean(*v));
  auto reparsed = json::parse(clean);
  if (!reparsed || json::compact(json::clean(*reparsed)) != clean)
    fuzz::broken("a clean value does not read back", clean);

  if (auto p = read_profile_object(*v)) round_trip_profile(*p);
  if (auto s = read_settings_object(*v)) round_trip_settings(*s);
  return 0;
}
