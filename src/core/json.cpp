/*
 * Reads JSON with one recursive-descent scanner, which either builds a value tree or only checks
 * the text. The tree from `parse` carries hidden marker members in each object: where its members
 * ended, where the object itself ended, and which keys came twice. `Object` wraps such a tree,
 * looks fields up by key and turns the markers into messages with a line and a column. The markers
 * are ordinary members to the JSON library, so a parsed tree has to go through `clean` before it
 * is written out or its members are counted. `find_fault` and the two token readers run the same
 * grammar without a tree and so leave no markers.
 */
#include "core/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text.hpp"

namespace tovik::json {
namespace {

// Bookkeeping members that the parser adds to every object. A real key that starts with
// NUL gets one more NUL in front, so it can never be taken for one of these.
const std::string kPosKey("\0@", 2);
// The key given twice follows this prefix, and the member holds [line, column] of the first
// repeat. The explicit length is needed because the text starts with NUL.
const std::string kDupPrefix("\0d:", 3);
// Arrays and objects count together: 128 open at once pass, the 129th is refused. As each level is
// a nested call, this also bounds the stack.
constexpr int kMaxDepth = 128;

// Also true of a real key that starts with NUL, since that is stored with two of them; `clean`
// tells the two kinds apart by the second byte.
bool is_marker(const std::string& key) { return !key.empty() && key[0] == '\0'; }

using Members = std::vector<std::pair<const std::string, Value>>;
// Reaches the vector underneath the object, so that a member can be appended without a search by
// key. Nothing here refuses a repeated key: whoever appends has to keep the keys unique.
Members& members(Value& obj) { return static_cast<Members&>(obj.get_ref<Value::object_t&>()); }

// Bytes a string may hold as they are; the rest ends a run ('"', '\\', control characters).
constexpr auto kPlain = [] {
  // Bytes from 0x80 up count as plain, so multi-byte UTF-8 passes through in a run and is judged
  // as a whole when the string ends.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 256; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

// The one JSON scanner: the grammar, its fault messages and their places. With `Build` it
// makes the DOM of `parse`; without, it only checks (`find_fault`, and the package list's
// reader, which takes its values from simdjson). A fault's place is the number of bytes read
// when it was found, so it names the last byte read.
template <bool Build>
class Scanner {
 public:
  // The text is only viewed and must outlive the scanner. Position and depth are never reset, so a
  // scanner serves for one document or one token.
  Scanner(std::string_view s, int max_depth, bool utf8_known = false)
      : s_(s), max_depth_(max_depth), utf8_known_(utf8_known) {}

  // One whole document.
  bool document(Value* out) {
    // A byte order mark is refused before any byte is counted, which puts the fault at column 0;
    // left to `value`, it would be placed at column 1.
    if (s_.size() >= 3 && static_cast<unsigned char>(s_[0]) == 0xEF &&
        static_cast<unsigned char>(s_[1]) == 0xBB && static_cast<unsigned char>(s_[2]) == 0xBF) {
      return error("expected value");
    }
    skip_ws();
    if (!value(out)) return false;
    skip_ws();
    if (i_ < s_.size()) {
      // The offending byte counts as read, so for `{} x` the fault is at 4, the column of the x.
      ++i_;
      return error("trailing characters");
    }
    return true;
  }

  // One token as simdjson cut it: the scalar or string must fill it exactly.
  bool scalar_token() {
    // Takes numbers, true, false and null; a string or a container is refused by its first byte.
    // No whitespace is skipped, so "12 " fails as trailing characters. It hands `value` no place
    // for a result, so it suits only a scanner that does not build.
    if (eof()) return error("EOF while parsing a value");
    char c = peek();
    if (c == 't' || c == 'f' || c == 'n' || c == '-' || (c >= '0' && c <= '9')) {
      if (!value(nullptr)) return false;
    } else {
      ++i_;
      return error("expected value");
    }
    return at_end_of_token();
  }
  // Decoded text is appended to what `out` already holds, and a failure may leave a part of it
  // there.
  bool string_token(std::string* out) {
    if (eof() || peek() != '"') return error("expected value");
    if (!string(out)) return false;
    return at_end_of_token();
  }

  // Meaningful only after a scan has returned false.
  [[nodiscard]] Fault fault() const { return {std::string(message_), at_}; }

 private:
  std::string_view s_;
  // The next byte to read, which is also the number of bytes read so far.
  size_t i_ = 0;
  // Containers now open. A failed scan leaves it raised, which does no harm because the scan ends
  // there.
  int depth_ = 0;
  int max_depth_;
  // The caller vouches that the bytes are valid UTF-8, and `string` then skips its check.
  bool utf8_known_;
  // Lines are counted as the scan goes only to place object members (Build); a fault's
  // line is worked out from its place.
  uint64_t line_ = 1;
  // Offset of the current line's first byte, so a column is the distance from here.
  size_t line_start_ = 0;
  // Every message is a literal: checking a token makes no string.
  std::string_view message_;
  size_t at_ = 0;

  // The column counts bytes, not characters, and names the last byte read on the line.
  [[nodiscard]] Pos here() const { return {line_, i_ - line_start_}; }
  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  // The one place where newlines are counted. That is enough, because a raw newline inside a
  // string is refused as a control character.
  void skip_ws() {
    while (!eof()) {
      char c = peek();
      if (c == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        break;
      }
      ++i_;
    }
  }
  // Returns false so that callers can fail in one statement. The place is taken from `i_`, so a
  // caller that wants the offending byte included must step over it first.
  bool error(std::string_view what) {
    message_ = what;
    at_ = i_;
    return false;
  }
  bool at_end_of_token() {
    if (eof()) return true;
    ++i_;
    return error("trailing characters");
  }

  // Expects whitespace to be skipped already. Containers call back into this method, one level
  // deeper each time, until `enter` refuses. `out` may be null only when nothing is built.
  bool value(Value* out) {
    if (eof()) return error("EOF while parsing a value");
    switch (peek()) {
      case '{': return object(out);
      case '[': return array(out);
      case '"': {
        if constexpr (Build) {
          std::string text;
          if (!string(&text)) return false;
          *out = std::move(text);
          return true;
        } else {
          return string(nullptr);
        }
      }
      case 't': return literal("true", out, Value(true));
      case 'f': return literal("false", out, Value(false));
      case 'n': return literal("null", out, Value(nullptr));
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
        ++i_;
        return error("expected value");
    }
  }

  // Stops at the first byte that differs: `trux` fails at 4, after the x is read. What follows the
  // word is left to the caller, so in `truex` the x is refused there.
  bool literal(std::string_view word, Value* out, Value v) {
    for (char c : word) {
      if (eof()) return error("EOF while parsing a value");
      if (s_[i_++] != c) return error("expected ident");
    }
    if constexpr (Build) *out = std::move(v);
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Checks the JSON grammar by hand and only then converts the token. Without a minus an integer
  // is stored unsigned, with one signed; a fraction, an exponent or an integer beyond 64 bits
  // makes a double. So 18446744073709551615 stays an integer and 18446744073709551616 becomes a
  // double.
  bool number(Value* out) {
    size_t start = i_;
    bool neg = false, is_int = true;
    if (peek() == '-') {
      neg = true;
      ++i_;
    }
    if (eof()) return error("EOF while parsing a value");
    if (peek() == '0') {
      ++i_;
      // A leading zero must stand alone: `0` and `0.5` pass, `01` does not.
      if (!eof() && digit(peek())) return error("invalid number");
    } else if (digit(peek())) {
      while (!eof() && digit(peek())) ++i_;
    } else {
      ++i_;
      return error("invalid number");
    }
    if (!eof() && peek() == '.') {
      is_int = false;
      ++i_;
      if (eof() || !digit(peek())) return error("invalid number");
      while (!eof() && digit(peek())) ++i_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_int = false;
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      if (eof() || !digit(peek())) return error("invalid number");
      while (!eof() && digit(peek())) ++i_;
    }
    const char* b = s_.data() + start;
    const char* e = s_.data() + i_;
    // Checking only: an integer of up to 19 digits is read as one whatever its value.
    if (!Build && is_int && e - b - neg <= 19) return true;
    // An integer that does not fit leaves this block without a return and is converted as a double
    // below.
    if (is_int) {
      if (!neg) {
        uint64_t u = 0;
        if (std::from_chars(b, e, u).ec == std::errc()) {
          if constexpr (Build) *out = u;
          return true;
        }
      } else {
        int64_t n = 0;
        if (std::from_chars(b, e, n).ec == std::errc()) {
          if constexpr (Build) *out = n;
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars leaves `d` alone: too small a number reads as zero, too large one is refused.
      if (overflows(std::string_view(b, static_cast<size_t>(e - b)))) return error("number out of range");
      // Keeps the sign of a negative number that is too small for a double.
      d = neg ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
      return error("invalid number");
    }
    if constexpr (Build) *out = d;
    return true;
  }

  // Whether a valid number token that does not fit a double is too large (not too small):
  // its first significant digit stands left of the decimal point once the exponent applies.
  static bool overflows(std::string_view t) {
    // For `1e400` the first significant digit has place 0, and 0 + 400 is above 0: too large. For
    // `0.001e-400` the place is -3, and -3 - 400 is below 0: too small.
    if (!t.empty() && t.front() == '-') t.remove_prefix(1);
    size_t mark = t.find_first_of("eE");
    std::string_view mantissa = t.substr(0, mark);
    int64_t exp = 0;
    if (mark != std::string_view::npos) {
      std::string_view x = t.substr(mark + 1);
      bool minus = !x.empty() && x.front() == '-';
      if (!x.empty() && (x.front() == '-' || x.front() == '+')) x.remove_prefix(1);
      // The cap keeps an exponent of very many digits from overflowing the integer, and is still
      // far above any place the mantissa's digits can reach in a text of ordinary size.
      for (char c : x) exp = std::min<int64_t>(exp * 10 + (c - '0'), int64_t{1} << 40);
      if (minus) exp = -exp;
    }
    size_t point = mantissa.find('.');
    size_t int_digits = point == std::string_view::npos ? mantissa.size() : point;
    size_t first = mantissa.find_first_not_of("0.");
    // Zero whatever its exponent, so never too large.
    if (first == std::string_view::npos) return false;
    // The power of ten of the first significant digit: 2 for `123`, -3 for `0.001`. In the second
    // case the point itself takes up one position, which makes the plain difference right.
    int64_t place = first < int_digits ? static_cast<int64_t>(int_digits - first) - 1
                                       : -static_cast<int64_t>(first - int_digits);
    return place + exp > 0;
  }

  // Where the run of plain string bytes from `i` ends. Descriptions are long: 16 bytes at a
  // time where the processor allows.
  size_t plain_run_end(size_t i) const {
#if defined(__SSE2__)
    // SSE2 has no unsigned "less than" for bytes, and a signed one would take bytes from 0x80 up
    // for small ones. Instead the larger of the byte and 0x1F equals 0x1F exactly when the byte is
    // a control character.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
    // Loads only while 16 whole bytes remain, so nothing past the view is read. The loop below
    // finishes the tail and must stop at the same bytes as this one.
    while (i + 16 <= s_.size()) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + i));
      __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                  _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
      // Bit k of the mask stands for byte k, so the lowest set bit is the first stop. The builtin
      // is undefined for zero, hence the test.
      if (int mask = _mm_movemask_epi8(stop)) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      i += 16;
    }
#endif
    while (i < s_.size() && kPlain[static_cast<unsigned char>(s_[i])]) ++i;
    return i;
  }

  // Reads exactly four digits, either case, four bits each: `00e9` gives 0xE9.
  bool hex4(uint32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return error("EOF while parsing a string");
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return error("invalid escape");
    }
    return true;
  }

  // At the opening quote. Escapes are decoded onto `out` when it is given; the bytes as
  // written must be UTF-8, which is checked once the string has ended.
  bool string(std::string* out) {
    // Steps over the quote unchecked, since callers have already seen it, and remembers where the
    // written bytes begin.
    size_t body = ++i_;
    while (true) {
      if (eof()) return error("EOF while parsing a string");
      size_t run = plain_run_end(i_);
      if (run > i_) {
        if (out) out->append(s_.data() + i_, run - i_);
        i_ = run;
        continue;
      }
      // The run has ended, so this byte is a quote, a backslash or a control character.
      char c = s_[i_++];
      if (c == '"') break;
      if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (eof()) return error("EOF while parsing a string");
      char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A low surrogate may only come second in a pair, where it is read further down.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (eof() || peek() != '\\') return error("unexpected end of hex escape");
            ++i_;
            if (eof() || s_[i_++] != 'u') return error("unexpected end of hex escape");
            uint32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          // `continue` passes over the append at the end of the loop, which is for one-character
          // escapes. Zero is accepted here, which is how a key can come to start with NUL.
          if (out) append_utf8(*out, cp);
          continue;
        }
        default: return error("invalid escape");
      }
      if (out) *out += plain;
    }
    // `i_ - 1` is the closing quote. For `"ab"` the body starts at 1 and `i_` is 4, so 2 bytes are
    // checked.
    if (!utf8_known_ && !is_valid_utf8(s_.substr(body, i_ - 1 - body))) return error("invalid unicode code point");
    return true;
  }

  // Each successful call is paired with the `--depth_` at the end of `array` or `object`.
  bool enter() {
    if (++depth_ > max_depth_) return error("recursion limit exceeded");
    return true;
  }

  bool array(Value* out) {
    ++i_;
    if (!enter()) return false;
    if constexpr (Build) *out = Value::array();
    skip_ws();
    if (!eof() && peek() == ']') {
      ++i_;
      --depth_;
      return true;
    }
    while (true) {
      skip_ws();
      if constexpr (Build) {
        Value item;
        if (!value(&item)) return false;
        out->push_back(std::move(item));
      } else {
        if (!value(nullptr)) return false;
      }
      skip_ws();
      // Reached only after an element: `[1` ends here, while a bare `[` already fails in `value`.
      if (eof()) return error("EOF while parsing a list");
      char c = s_[i_++];
      if (c == ']') break;
      if (c != ',') return error("expected `,` or `]`");
      skip_ws();
      // Caught here for a message of its own; otherwise `value` would only say that it expected a
      // value.
      if (!eof() && peek() == ']') return error("trailing comma");
    }
    --depth_;
    return true;
  }

  bool object(Value* out) {
    ++i_;
    if (!enter()) return false;
    // What Build keeps: the members, where each ended, and the keys given twice.
    [[maybe_unused]] Members* m = nullptr;
    // A flat list, line then column for each member kept, in the order of the members.
    [[maybe_unused]] Value positions;
    [[maybe_unused]] std::unordered_set<std::string> seen;
    // Held back until all real members are in, so that the markers stand behind them.
    [[maybe_unused]] Members dups;
    if constexpr (Build) {
      *out = Value::object();
      m = &members(*out);
      positions = Value::array();
    }
    skip_ws();
    if (!eof() && peek() == '}') {
      ++i_;
    } else {
      while (true) {
        skip_ws();
        if (eof()) return error("EOF while parsing an object");
        if (peek() != '"') {
          ++i_;
          return error("key must be a string");
        }
        std::string key;
        // Without Build the key is checked but not kept, so repeated keys go unnoticed there.
        if (!string(Build ? &key : nullptr)) return false;
        [[maybe_unused]] Pos key_end = here();
        skip_ws();
        if (eof()) return error("EOF while parsing an object");
        if (s_[i_++] != ':') return error("expected `:`");
        skip_ws();
        if constexpr (Build) {
          // Must come before the duplicate check and the storing, so that both use the escaped
          // form.
          if (is_marker(key)) key.insert(0, 1, '\0');
          Value v;
          if (!value(&v)) return false;
          // The first value wins. A later one has still been parsed, so its faults are reported,
          // but it is dropped. `seen` takes its own copy before the key is moved away.
          if (seen.insert(key).second) {
            m->emplace_back(std::move(key), std::move(v));
            Pos end = here();
            positions.push_back(end.line);
            positions.push_back(end.column);
          } else {
            std::string dup = kDupPrefix + key;
            bool known = false;
            // Only the first repeat is recorded. In `{"a":1,"a":2}` the marker for a holds [1,
            // 10], just past the second key's closing quote.
            for (auto& d : dups) known = known || d.first == dup;
            if (!known) dups.emplace_back(std::move(dup), Value::array({key_end.line, key_end.column}));
          }
        } else {
          if (!value(nullptr)) return false;
        }
        skip_ws();
        if (eof()) return error("EOF while parsing an object");
        char c = s_[i_++];
        if (c == '}') break;
        if (c != ',') return error("expected `,` or `}`");
        skip_ws();
        if (!eof() && peek() == '}') return error("trailing comma");
      }
    }
    if constexpr (Build) {
      for (auto& d : dups) m->emplace_back(d.first, std::move(d.second));
      // For `{"a": 1}` the marker is [1, 8, [1, 7]]: the object ends at column 8, its member at 7.
      // An empty object gets a marker too, so a parsed object is never empty to the library.
      Pos end = here();
      m->emplace_back(kPosKey, Value::array({end.line, end.column, std::move(positions)}));
    }
    --depth_;
    return true;
  }
};

// Makes sure a float cannot look like an integer in a message.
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

// The line is worked out from the fault's offset by a second pass over the text, which only a
// failed parse pays for.
Result<Value> parse(std::string_view text) {
  Scanner<true> scan(text, kMaxDepth);
  Value out;
  if (!scan.document(&out)) {
    Fault f = scan.fault();
    return fail(AppError::json(f.message + position_of(text, f.at).suffix()));
  }
  return out;
}

Pos position_of(std::string_view text, size_t at) {
  at = std::min(at, text.size());
  uint64_t line = 1;
  size_t line_start = 0;
  // An empty view may have no data at all, which memchr must not be given.
  for (size_t i = 0; i < at;) {
    const void* nl = std::memchr(text.data() + i, '\n', at - i);
    if (!nl) break;
    ++line;
    i = line_start = static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
  }
  return {line, static_cast<uint64_t>(at - line_start)};
}

// Nothing returned means the text is valid. The fault carries a byte offset, which `position_of`
// turns into a line and column.
std::optional<Fault> find_fault(std::string_view text, int max_depth) {
  Scanner<false> scan(text, max_depth);
  if (scan.document(nullptr)) return std::nullopt;
  return scan.fault();
}

// Depth 0 is enough, as a container is refused before it could be opened.
bool is_valid_scalar(std::string_view token) { return Scanner<false>(token, 0, true).scalar_token(); }

// The token's bytes must already be known to be valid UTF-8, since this call turns the check off.
bool read_string_token(std::string_view token, std::string& out) {
  return Scanner<false>(token, 0, true).string_token(&out);
}

// Returns a deep copy and leaves `v` as it was, so an `Object` opened on `v` keeps its positions.
Value clean(const Value& v) {
  if (v.is_object()) {
    Value out = Value::object();
    for (auto& [k, item] : v.items()) {
      if (is_marker(k)) {
        // A second NUL marks a real key: one is taken off, which gives back the key as it was
        // written.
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

// Bytes that are not UTF-8 are replaced, where the library's default would be to throw. Markers
// are written like any other member.
std::string pretty(const Value& v) { return v.dump(2, ' ', false, Value::error_handler_t::replace); }
std::string compact(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    // At most 100 characters of the text, as the YAML reader quotes its scalars.
    case Value::value_t::string:
      // `compact` adds the quotes and escapes control characters, so the message stays on one
      // line.
      return "string " + compact(Value(clipped(v.get_ref<const std::string&>(), 100)));
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Value::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

// Holds a text on every call, which is why callers here dereference it without a test.
std::optional<std::string> type_mismatch(const Value& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// The parser stores numbers without a minus as unsigned, but values made in code may be signed,
// hence the second test. A float is refused even when it is whole, such as 5.0.
std::optional<uint64_t> as_u64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// Keeps a pointer to `v`, which must outlive the result. `at` places the type error, and also
// stands in for the end when the value has no position marker.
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

// A repeated key is a fault only once its field is asked for. A null pointer means the key is
// absent, while a JSON null comes back as a value; the pointer leads into the tree.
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

// Treats a JSON null like an absent key.
Result<const Value*> Object::get_opt(std::string_view key) const {
  auto v = get(key);
  if (!v) return fail(v.error());
  if (!*v || (*v)->is_null()) return nullptr;
  return *v;
}

// Reports repeats of the listed keys without reading their values, stopping at the first one.
Status Object::check_unique(std::initializer_list<std::string_view> keys) const {
  for (auto key : keys) {
    if (auto v = get(key); !v) return fail(v.error());
  }
  return {};
}

// Gives the place where the member's value ended, or the object's own end when the key or the
// marker is not there.
Pos Object::pos_of(std::string_view key) const {
  auto p = v_->find(kPosKey);
  if (p == v_->end()) return end_;
  const Value& list = (*p)[2];
  size_t index = 0;
  for (auto& [k, item] : v_->items()) {
    if (is_marker(k)) continue;
    if (k == key) {
      // The member with index 2 has its line at entry 4 and its column at 5.
      if (2 * index + 1 < list.size()) return {list[2 * index].get<uint64_t>(), list[2 * index + 1].get<uint64_t>()};
      break;
    }
    ++index;
  }
  return end_;
}

AppError Object::error(std::string message, Pos at) const { return AppError::json(message + at.suffix()); }

// There is no member to point at, so the place is the end of the object.
AppError Object::missing(std::string_view key) const {
  return error("missing field `" + std::string(key) + "`", end_);
}

// `v` may be an element of a list; the place is still that of the whole member `key`.
AppError Object::invalid_type(std::string_view key, const Value& v, std::string_view expected) const {
  return error(*type_mismatch(v, expected), pos_of(key));
}

namespace {
// A JSON null counts as present and reaches `convert`, which refuses it by its type.
template <class T, class F>
Result<T> read_required(const Object& o, std::string_view key, F&& convert) {
  auto v = o.get(key);
  if (!v) return fail(v.error());
  if (!*v) return fail(o.missing(key));
  return convert(**v);
}
// Only an absent key gives the default. A null is passed to `convert` and refused, unlike in the
// `opt_` readers.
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
// An integer that `as_u64` refused is negative, so -3 is an invalid value, while 1.5 or "3" is an
// invalid type. An integer above the 64-bit range was parsed as a double and falls under the
// second.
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
// One element that is no string fails the whole list; an empty array gives an empty list.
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

// A fault travels in the outer result; the inner optional is empty for both an absent key and a
// null.
Result<std::optional<std::string>> Object::opt_text(std::string_view key) const {
  auto v = get_opt(key);
  if (!v) return fail(v.error());
  if (!*v) return std::optional<std::string>();
  if (!(*v)->is_string()) return fail(invalid_type(key, **v, "a string"));
  return std::optional<std::string>((*v)->get<std::string>());
}

// Keeps "not given" apart from an empty array, which `texts_or` does not.
Result<std::optional<std::vector<std::string>>> Object::opt_texts(std::string_view key) const {
  auto v = get_opt(key);
  if (!v) return fail(v.error());
  if (!*v) return std::optional<std::vector<std::string>>();
  auto list = to_texts(*this, key, **v);
  if (!list) return fail(list.error());
  return std::optional<std::vector<std::string>>(std::move(*list));
}

}  // namespace tovik::json
