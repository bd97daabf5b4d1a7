/*
 * Reads a command's named arguments out of one JSON object and words the errors. The typed readers
 * all go through `value`, which settles whether the key is there, and then check the type
 * themselves. Failures pass through `invalid`, so they name both the key and the command.
 */
#include "lib/command.hpp"

#include "core/error.hpp"

namespace tovik {

// The object is not checked here: a value that is no map fails at the first read, under the key
// being read.
Args::Args(std::string command, json::Value object) : command_(std::move(command)), object_(std::move(object)) {}

AppError Args::invalid(const std::string& key, const std::string& reason) const {
  // The shell's own text: English in both languages.
  return AppError::msg(say("invalid args `{}` for command `{}`: {}", {key, command_, whole(reason)}));
}

Result<const json::Value*> Args::value(const std::string& key, bool required) const {
  auto obj = json::Object::open(object_, "a map");
  if (!obj) return fail(invalid(key, obj.error().detail()));
  auto v = obj->get(key);
  if (!v) return fail(invalid(key, v.error().detail()));
  // A required key that holds null is not missing: it is returned, and a reader such as `text`
  // then refuses it as the wrong type.
  if (!*v || (!required && (*v)->is_null())) {
    if (required) return fail(invalid(key, fill("command {} missing required key {}", {command_, key})));
    return nullptr;
  }
  return *v;
}

namespace {
// Call only after the type test has failed, since the result is dereferenced without a check.
std::string mismatch(const json::Value& v, std::string_view expected) { return *json::type_mismatch(v, expected); }
}  // namespace

Result<std::string> Args::text(const std::string& key) const {
  auto v = value(key, true);
  if (!v) return fail(v.error());
  if (!(*v)->is_string()) return fail(invalid(key, mismatch(**v, "a string")));
  return (*v)->get<std::string>();
}

Result<std::optional<std::string>> Args::opt_text(const std::string& key) const {
  auto v = value(key, false);
  if (!v) return fail(v.error());
  if (!*v) return std::optional<std::string>();
  if (!(*v)->is_string()) return fail(invalid(key, mismatch(**v, "a string")));
  return std::optional<std::string>((*v)->get<std::string>());
}

Result<bool> Args::boolean(const std::string& key) const {
  auto v = value(key, true);
  if (!v) return fail(v.error());
  if (!(*v)->is_boolean()) return fail(invalid(key, mismatch(**v, "a boolean")));
  return (*v)->get<bool>();
}

Result<uint64_t> Args::u64(const std::string& key) const {
  auto v = value(key, true);
  if (!v) return fail(v.error());
  if (auto u = json::as_u64(**v)) return *u;
  // An integer that `as_u64` turned down has the right kind but not the range, as -1 would, so the
  // message quotes the value instead of naming a type.
  if ((*v)->is_number_integer()) return fail(invalid(key, "invalid value: " + json::describe(**v) + ", expected u64"));
  return fail(invalid(key, mismatch(**v, "u64")));
}

namespace {
// One item of the wrong type fails the whole list; an empty array gives an empty list.
Result<std::vector<std::string>> list_of_texts(const Args& args, const std::string& key, const json::Value& v) {
  if (!v.is_array()) return fail(args.invalid(key, mismatch(v, "a sequence")));
  std::vector<std::string> out;
  for (auto& item : v) {
    if (!item.is_string()) return fail(args.invalid(key, mismatch(item, "a string")));
    out.push_back(item.get<std::string>());
  }
  return out;
}
}  // namespace

Result<std::vector<std::string>> Args::texts(const std::string& key) const {
  auto v = value(key, true);
  if (!v) return fail(v.error());
  return list_of_texts(*this, key, **v);
}

Result<std::optional<std::vector<std::string>>> Args::opt_texts(const std::string& key) const {
  auto v = value(key, false);
  if (!v) return fail(v.error());
  // Absent or null gives an empty optional, while `[]` gives a list without items, so callers can
  // tell the two apart.
  if (!*v) return std::optional<std::vector<std::string>>();
  auto list = list_of_texts(*this, key, **v);
  if (!list) return fail(list.error());
  return std::optional<std::vector<std::string>>(std::move(*list));
}

Result<std::string> profile_reply(Result<Profile> profile) {
  if (!profile) return fail(profile.error());
  return to_profile_reply(*profile);
}

}  // namespace tovik
