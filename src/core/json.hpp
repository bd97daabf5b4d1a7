// The strict JSON reading rules every record of the program follows, and the two writers.
//
// Reading: `parse` takes exactly one value (no byte-order mark, only white space after it,
// strings of UTF-8, nesting at most 128 deep) into a DOM that remembers where each object member ended and
// which keys were given twice; `Object` reads a record's fields from it: unknown keys are
// skipped, a repeated known key is "duplicate field `k`", a missing required key is
// "missing field `k`", null only stands for an absent optional value, and unsigned numbers
// are only non-negative integers. Every message ends with " at line L column C".
//
// Writing: `pretty` (two-space indent, no trailing newline) for the program's own files,
// `compact` for answers to the page.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tovik::json {

using Value = nlohmann::ordered_json;

[[nodiscard]] Result<Value> parse(std::string_view text);

// Removes the reader's bookkeeping members, for a parsed value that is passed on as it is.
[[nodiscard]] Value clean(const Value& v);

[[nodiscard]] std::string pretty(const Value& v);
[[nodiscard]] std::string compact(const Value& v);

// serde-style description of a value's type, e.g. "string \"x\"", "null", "integer `-1`".
[[nodiscard]] std::string describe(const Value& v);

struct Pos {
  uint64_t line = 0;
  uint64_t column = 0;
  [[nodiscard]] std::string suffix() const;
};

// A fault of JSON text and its place: the number of bytes read when it was found, so the
// last byte read is the one the message is about (or the end, for a text cut short).
struct Fault {
  std::string message;
  size_t at = 0;
};
// The line and column (1-based line, bytes since the line's start) of a place.
[[nodiscard]] Pos position_of(std::string_view text, size_t at);

// The same scanner without the DOM, for readers that take their values elsewhere (the
// package list): the first fault of a whole text, with arrays and objects nested at most
// `max_depth` deep, or nothing.
[[nodiscard]] std::optional<Fault> find_fault(std::string_view text, int max_depth);
// A literal or number token that is valid JSON as a whole (no string, array or object).
[[nodiscard]] bool is_valid_scalar(std::string_view token);
// Decodes a string token (quotes included) whose bytes are known to be UTF-8 onto `out`;
// false when it is not one valid string. `find_fault` tells what is wrong.
[[nodiscard]] bool read_string_token(std::string_view token, std::string& out);

class Object {
  template <class Read>
  using RecordOf = typename std::invoke_result_t<Read&, const Value&, Pos>::value_type;

 public:
  // `what` names the expected record in the type error, e.g. "struct Profile".
  static Result<Object> open(const Value& v, std::string_view what, Pos at = {});

  // The member's value, nullptr when absent; a repeated key is an error.
  [[nodiscard]] Result<const Value*> get(std::string_view key) const;
  // The same, with null read as absent too.
  [[nodiscard]] Result<const Value*> get_opt(std::string_view key) const;
  // The first of `keys` given twice, for a record that reports that before any other fault.
  [[nodiscard]] Status check_unique(std::initializer_list<std::string_view> keys) const;
  [[nodiscard]] Pos pos_of(std::string_view key) const;  // after the member's value
  [[nodiscard]] Pos end() const { return end_; }

  [[nodiscard]] AppError error(std::string message, Pos at) const;
  [[nodiscard]] AppError missing(std::string_view key) const;
  [[nodiscard]] AppError invalid_type(std::string_view key, const Value& v,
                                      std::string_view expected) const;

  // Required fields.
  [[nodiscard]] Result<std::string> text(std::string_view key) const;
  [[nodiscard]] Result<bool> boolean(std::string_view key) const;
  [[nodiscard]] Result<uint64_t> u64(std::string_view key) const;
  // Fields with a default when absent (null is still refused).
  [[nodiscard]] Result<std::string> text_or(std::string_view key, std::string def) const;
  [[nodiscard]] Result<bool> boolean_or(std::string_view key, bool def) const;
  [[nodiscard]] Result<uint64_t> u64_or(std::string_view key, uint64_t def) const;
  [[nodiscard]] Result<std::vector<std::string>> texts_or(std::string_view key) const;
  // Optional fields: absent or null is nullopt.
  [[nodiscard]] Result<std::optional<std::string>> opt_text(std::string_view key) const;
  [[nodiscard]] Result<std::optional<std::vector<std::string>>> opt_texts(std::string_view key) const;

  // Nested records, each read by `read(value, place)` returning a Result<T>.
  // Optional: absent or null is nullopt.
  template <class Read>
  auto opt_record(std::string_view key, Read&& read) const -> Result<std::optional<RecordOf<Read>>> {
    auto v = get_opt(key);
    if (!v) return fail(v.error());
    if (!*v) return std::optional<RecordOf<Read>>();
    auto r = read(**v, pos_of(key));
    if (!r) return fail(r.error());
    return std::optional<RecordOf<Read>>(std::move(*r));
  }
  // A list: absent is empty unless `required`; null is refused.
  template <class Read>
  auto records(std::string_view key, Read&& read, bool required = false) const -> Result<std::vector<RecordOf<Read>>> {
    auto v = get(key);
    if (!v) return fail(v.error());
    std::vector<RecordOf<Read>> out;
    if (!*v) {
      if (required) return fail(missing(key));
      return out;
    }
    if (!(*v)->is_array()) return fail(invalid_type(key, **v, "a sequence"));
    const Pos at = pos_of(key);
    out.reserve((*v)->size());
    for (const auto& item : **v) {
      auto r = read(item, at);
      if (!r) return fail(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }

  [[nodiscard]] const Value& value() const { return *v_; }

 private:
  Object(const Value* v, Pos end) : v_(v), end_(end) {}
  const Value* v_;
  Pos end_;
};

// Value conversions with the same messages, for list elements and arguments.
[[nodiscard]] std::optional<std::string> type_mismatch(const Value& v, std::string_view expected);
[[nodiscard]] std::optional<uint64_t> as_u64(const Value& v);

}  // namespace tovik::json
