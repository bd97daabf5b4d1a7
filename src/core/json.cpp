#include "core/json.hpp"

#include <charconv>
#include <cstring>
#include <unordered_set>

#include "core/text.hpp"

namespace tovik::json {
namespace {

// Bookkeeping members that the parser adds to every object. A real key that starts with
// NUL gets one more NUL in front, so it can never be taken for one of these.
const std::string kPosKey("\0@", 2);
const std::string kDupPrefix("\0d:", 3);
constexpr int kMaxDepth = 128;

bool is_marker(const std::string& key) { return !key.empty() && key[0] == '\0'; }

using Members = std::vector<std::pair<const std::string, Value>>;
Members& members(Value& obj) { return static_cast<Members&>(obj.get_ref<Value::object_t&>()); }

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Value> run() {
    if (s_.size() >= 3 && static_cast<unsigned char>(s_[0]) == 0xEF &&
        static_cast<unsigned char>(s_[1]) == 0xBB && static_cast<unsigned char>(s_[2]) == 0xBF) {
      return fail_at("expected value");
    }
    Value out;
    skip_ws();
    if (!value(out)) return std::unexpected(AppError::json(err_));
    skip_ws();
    if (i_ < s_.size()) {
      take();
      return fail_at("trailing characters");
    }
    return out;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  uint64_t line_ = 1, col_ = 0;
  int depth_ = 0;
  std::string err_;

  [[nodiscard]] Pos here() const { return {line_, col_}; }
  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  char take() {
    char c = s_[i_++];
    if (c == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
    return c;
  }
  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) take();
  }
  bool error(std::string_view what) {
    err_ = std::string(what) + here().suffix();
    return false;
  }
  std::unexpected<AppError> fail_at(std::string_view what) {
    error(what);
    return std::unexpected(AppError::json(err_));
  }
  bool eof_in(std::string_view what) { return error("EOF while parsing " + std::string(what)); }

  bool value(Value& out) {
    if (eof()) return eof_in("a value");
    switch (peek()) {
      case '{': return object(out);
      case '[': return array(out);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't': return literal("true", Value(true), out);
      case 'f': return literal("false", Value(false), out);
      case 'n': return literal("null", Value(nullptr), out);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
        take();
        return error("expected value");
    }
  }

  bool literal(std::string_view word, Value v, Value& out) {
    for (char c : word) {
      if (eof()) return eof_in("a value");
      if (take() != c) return error("expected ident");
    }
    out = std::move(v);
    return true;
  }

  bool number(Value& out) {
    size_t start = i_;
    bool neg = false, is_int = true;
    if (peek() == '-') {
      neg = true;
      take();
    }
    if (eof()) return eof_in("a value");
    if (peek() == '0') {
      take();
      if (!eof() && peek() >= '0' && peek() <= '9') return error("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!eof() && peek() >= '0' && peek() <= '9') take();
    } else {
      take();
      return error("invalid number");
    }
    if (!eof() && peek() == '.') {
      is_int = false;
      take();
      if (eof() || !(peek() >= '0' && peek() <= '9')) return error("invalid number");
      while (!eof() && peek() >= '0' && peek() <= '9') take();
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_int = false;
      take();
      if (!eof() && (peek() == '+' || peek() == '-')) take();
      if (eof() || !(peek() >= '0' && peek() <= '9')) return error("invalid number");
      while (!eof() && peek() >= '0' && peek() <= '9') take();
    }
    const char* b = s_.data() + start;
    const char* e = s_.data() + i_;
    if (is_int) {
      if (!neg) {
        uint64_t u = 0;
        if (std::from_chars(b, e, u).ec == std::errc()) {
          out = u;
          return true;
        }
      } else {
        int64_t n = 0;
        if (std::from_chars(b, e, n).ec == std::errc()) {
          out = n;
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(b, e, d);
    if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) return error("invalid number");
    if (r.ec == std::errc::result_out_of_range && std::abs(d) > 1) {
      return error("number out of range");
    }
    out = d;
    return true;
  }

  bool hex4(uint32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return eof_in("a string");
      char c = take();
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return error("invalid escape");
    }
    return true;
  }

  bool string(std::string& out) {
    take();  // opening quote
    while (true) {
      if (eof()) return eof_in("a string");
      // Copy the run of plain bytes at once.
      size_t run = i_;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' &&
             static_cast<unsigned char>(s_[run]) >= 0x20) {
        ++run;
      }
      if (run > i_) {
        out.append(s_.data() + i_, run - i_);
        col_ += run - i_;
        i_ = run;
        continue;
      }
      char c = take();
      if (c == '"') return true;
      if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (eof()) return eof_in("a string");
      char e = take();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (eof() || peek() != '\\') return error("unexpected end of hex escape");
            take();
            if (eof() || take() != 'u') return error("unexpected end of hex escape");
            uint32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return error("invalid escape");
      }
    }
  }

  bool enter() {
    if (++depth_ > kMaxDepth) return error("recursion limit exceeded");
    return true;
  }

  bool array(Value& out) {
    take();
    if (!enter()) return false;
    out = Value::array();
    skip_ws();
    if (!eof() && peek() == ']') {
      take();
      --depth_;
      return true;
    }
    while (true) {
      skip_ws();
      Value item;
      if (!value(item)) return false;
      out.push_back(std::move(item));
      skip_ws();
      if (eof()) return eof_in("a list");
      char c = take();
      if (c == ']') break;
      if (c != ',') return error("expected `,` or `]`");
      skip_ws();
      if (!eof() && peek() == ']') return error("trailing comma");
    }
    --depth_;
    return true;
  }

  bool object(Value& out) {
    take();
    if (!enter()) return false;
    out = Value::object();
    Members& m = members(out);
    Value positions = Value::array();
    std::unordered_set<std::string> seen;
    Members dups;
    skip_ws();
    if (!eof() && peek() == '}') {
      take();
    } else {
      while (true) {
        skip_ws();
        if (eof()) return eof_in("an object");
        if (peek() != '"') {
          take();
          return error("key must be a string");
        }
        std::string key;
        if (!string(key)) return false;
        if (is_marker(key)) key.insert(0, 1, '\0');
        Pos key_end = here();
        skip_ws();
        if (eof()) return eof_in("an object");
        if (take() != ':') return error("expected `:`");
        skip_ws();
        Value v;
        if (!value(v)) return false;
        if (seen.insert(key).second) {
          m.emplace_back(std::move(key), std::move(v));
          positions.push_back(line_);
          positions.push_back(col_);
        } else {
          std::string dup = kDupPrefix + key;
          bool known = false;
          for (auto& d : dups) known = known || d.first == dup;
          if (!known) dups.emplace_back(std::move(dup), Value::array({key_end.line, key_end.column}));
        }
        skip_ws();
        if (eof()) return eof_in("an object");
        char c = take();
        if (c == '}') break;
        if (c != ',') return error("expected `,` or `}`");
        skip_ws();
        if (!eof() && peek() == '}') return error("trailing comma");
      }
    }
    for (auto& d : dups) m.emplace_back(d.first, std::move(d.second));
    m.emplace_back(kPosKey, Value::array({line_, col_, std::move(positions)}));
    --depth_;
    return true;
  }
};

std::string float_text(double d) {
  std::string s = Value(d).dump();
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string Pos::suffix() const {
  if (line == 0) return {};
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Result<Value> parse(std::string_view text) { return Parser(text).run(); }

Value clean(const Value& v) {
  if (v.is_object()) {
    Value out = Value::object();
    for (auto& [k, item] : v.items()) {
      if (is_marker(k)) {
        if (k.size() > 1 && k[1] == '\0') out[k.substr(1)] = clean(item);
        continue;
      }
      out[k] = clean(item);
    }
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (auto& item : v) out.push_back(clean(item));
    return out;
  }
  return v;
}

std::string pretty(const Value& v) { return v.dump(2, ' ', false, Value::error_handler_t::replace); }
std::string compact(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::string: return "string " + compact(v);
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Value::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

std::optional<std::string> type_mismatch(const Value& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::optional<uint64_t> as_u64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

Result<Object> Object::open(const Value& v, std::string_view what, Pos at) {
  if (!v.is_object()) {
    return fail(AppError::json(*type_mismatch(v, what) + at.suffix()));
  }
  Pos end = at;
  auto it = v.find(kPosKey);
  if (it != v.end() && it->is_array() && it->size() == 3) {
    end = {(*it)[0].get<uint64_t>(), (*it)[1].get<uint64_t>()};
  }
  return Object(&v, end);
}

Result<const Value*> Object::get(std::string_view key) const {
  auto dup = v_->find(kDupPrefix + std::string(key));
  if (dup != v_->end()) {
    Pos at{(*dup)[0].get<uint64_t>(), (*dup)[1].get<uint64_t>()};
    return fail(error("duplicate field `" + std::string(key) + "`", at));
  }
  auto it = v_->find(std::string(key));
  if (it == v_->end()) return nullptr;
  return &*it;
}

Pos Object::pos_of(std::string_view key) const {
  auto p = v_->find(kPosKey);
  if (p == v_->end()) return end_;
  const Value& list = (*p)[2];
  size_t index = 0;
  for (auto& [k, item] : v_->items()) {
    if (is_marker(k)) continue;
    if (k == key) {
      if (2 * index + 1 < list.size()) return {list[2 * index].get<uint64_t>(), list[2 * index + 1].get<uint64_t>()};
      break;
    }
    ++index;
  }
  return end_;
}

AppError Object::error(std::string message, Pos at) const { return AppError::json(message + at.suffix()); }

AppError Object::missing(std::string_view key) const {
  return error("missing field `" + std::string(key) + "`", end_);
}

AppError Object::invalid_type(std::string_view key, const Value& v, std::string_view expected) const {
  return error(*type_mismatch(v, expected), pos_of(key));
}

namespace {
template <class T, class F>
Result<T> read_required(const Object& o, std::string_view key, F&& convert) {
  auto v = o.get(key);
  if (!v) return fail(v.error());
  if (!*v) return fail(o.missing(key));
  return convert(**v);
}
template <class T, class F>
Result<T> read_default(const Object& o, std::string_view key, T def, F&& convert) {
  auto v = o.get(key);
  if (!v) return fail(v.error());
  if (!*v) return def;
  return convert(**v);
}
}  // namespace

Result<std::string> Object::text(std::string_view key) const {
  return read_required<std::string>(*this, key, [&](const Value& v) -> Result<std::string> {
    if (!v.is_string()) return fail(invalid_type(key, v, "a string"));
    return v.get<std::string>();
  });
}

Result<std::string> Object::text_or(std::string_view key, std::string def) const {
  return read_default<std::string>(*this, key, std::move(def), [&](const Value& v) -> Result<std::string> {
    if (!v.is_string()) return fail(invalid_type(key, v, "a string"));
    return v.get<std::string>();
  });
}

Result<bool> Object::boolean(std::string_view key) const {
  return read_required<bool>(*this, key, [&](const Value& v) -> Result<bool> {
    if (!v.is_boolean()) return fail(invalid_type(key, v, "a boolean"));
    return v.get<bool>();
  });
}

Result<bool> Object::boolean_or(std::string_view key, bool def) const {
  return read_default<bool>(*this, key, def, [&](const Value& v) -> Result<bool> {
    if (!v.is_boolean()) return fail(invalid_type(key, v, "a boolean"));
    return v.get<bool>();
  });
}

namespace {
Result<uint64_t> to_u64(const Object& o, std::string_view key, const Value& v) {
  if (auto u = as_u64(v)) return *u;
  if (v.is_number_integer()) {
    return fail(o.error("invalid value: " + describe(v) + ", expected u64", o.pos_of(key)));
  }
  return fail(o.invalid_type(key, v, "u64"));
}
}  // namespace

Result<uint64_t> Object::u64(std::string_view key) const {
  return read_required<uint64_t>(*this, key, [&](const Value& v) { return to_u64(*this, key, v); });
}

Result<uint64_t> Object::u64_or(std::string_view key, uint64_t def) const {
  return read_default<uint64_t>(*this, key, def, [&](const Value& v) { return to_u64(*this, key, v); });
}

namespace {
Result<std::vector<std::string>> to_texts(const Object& o, std::string_view key, const Value& v) {
  if (!v.is_array()) return fail(o.invalid_type(key, v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (auto& item : v) {
    if (!item.is_string()) return fail(o.invalid_type(key, item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}
}  // namespace

Result<std::vector<std::string>> Object::texts_or(std::string_view key) const {
  return read_default<std::vector<std::string>>(*this, key, {},
                                                [&](const Value& v) { return to_texts(*this, key, v); });
}

Result<std::optional<std::string>> Object::opt_text(std::string_view key) const {
  auto v = get(key);
  if (!v) return fail(v.error());
  if (!*v || (*v)->is_null()) return std::optional<std::string>();
  if (!(*v)->is_string()) return fail(invalid_type(key, **v, "a string"));
  return std::optional<std::string>((*v)->get<std::string>());
}

Result<std::optional<std::vector<std::string>>> Object::opt_texts(std::string_view key) const {
  auto v = get(key);
  if (!v) return fail(v.error());
  if (!*v || (*v)->is_null()) return std::optional<std::vector<std::string>>();
  auto list = to_texts(*this, key, **v);
  if (!list) return fail(list.error());
  return std::optional<std::vector<std::string>>(std::move(*list));
}

}  // namespace tovik::json
