/*
 * Checks JSON text at two levels: a single token, and a whole document walked from its first byte.
 * Both levels share one number grammar, and the document walk puts string bodies through the same
 * unescaping that is offered to callers, so numbers and escapes are judged by one set of rules. A
 * fault is a message with a byte offset into the text that was handed in, so a caller that passes
 * on a slice adds the slice's start to it. An offset into a document can then be turned into a
 * line and column. Nothing is kept between calls.
 */
#include "thunderstore/syntax.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace tovik::thunderstore {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Length of the valid number at the start of `s`, or the offset of its first bad byte.
std::optional<SyntaxFault> number_fault(std::string_view s, size_t& len) {
  // Follows the JSON grammar part by part: sign, integer, fraction, exponent. It stops at the
  // first byte that cannot continue the number and leaves judging that byte to the caller; `len`
  // is set only on success.
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return SyntaxFault{"EOF while parsing a value", i};
  if (s[i] == '0') {
    ++i;
    // A leading zero must stand alone: "01" is a fault at offset 1, while "0", "0.5" and "0e1" go
    // on.
    if (i < s.size() && digit(s[i])) return SyntaxFault{"invalid number", i};
  } else if (digit(s[i])) {
    while (i < s.size() && digit(s[i])) ++i;
  } else {
    return SyntaxFault{"invalid number", i};
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    // The offset is held to the last byte when the text ends too early: "1." has i = 2 but reports
    // 1, while "1.x" reports 2.
    if (i >= s.size() || !digit(s[i])) return SyntaxFault{"invalid number", std::min(i, s.size() - 1)};
    while (i < s.size() && digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !digit(s[i])) return SyntaxFault{"invalid number", std::min(i, s.size() - 1)};
    while (i < s.size() && digit(s[i])) ++i;
  }
  len = i;
  return std::nullopt;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint32_t> hex4(std::string_view s, size_t at) {
  // Tested before the loop, which then indexes four bytes without further checks.
  if (at + 4 > s.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = hex(s[at + k]);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(h);
  }
  return v;
}

// The whole-document scan, used only to place a fault the fast reader met.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  std::optional<SyntaxFault> run() {
    if (s_.size() >= 3 && s_.substr(0, 3) == "\xEF\xBB\xBF") return SyntaxFault{"expected value", 0};
    ws();
    if (auto f = value(0)) return f;
    ws();
    if (i_ < s_.size()) return SyntaxFault{"trailing characters", i_};
    return std::nullopt;
  }

 private:
  std::string_view s_;
  // Offset of the next unread byte. The methods below move it forward past what they accept, and
  // on a fault the walk ends.
  size_t i_ = 0;

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  SyntaxFault eof(std::string_view what) const {
    // End-of-text faults point at the last byte of the document, not one past it.
    return {"EOF while parsing " + std::string(what), s_.empty() ? 0 : s_.size() - 1};
  }

  std::optional<SyntaxFault> string() {
    // Called with i_ on the opening quote; `start` is the first byte of the body.
    size_t start = ++i_;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c < 0x20) return SyntaxFault{"control character (\\u0000-\\u001F) found while parsing a string", i_};
      // Steps over the escaped byte too, so that \" does not end the string. With a backslash as
      // the last byte, i_ ends up past the size, which is why the test after the loop is >= rather
      // than ==.
      if (c == '\\') ++i_;
      ++i_;
    }
    if (i_ >= s_.size()) return eof("a string");
    std::string_view body = s_.substr(start, i_ - start);
    if (!is_valid_utf8(body)) return SyntaxFault{"invalid unicode code point", start};
    std::string sink;
    // The unescaped text is thrown away; only the verdict on the escapes counts. Its offset is
    // relative to the body and is moved to the document by adding `start`.
    if (auto f = unescape_into(body, sink)) return SyntaxFault{f->message, start + f->offset};
    ++i_;
    return std::nullopt;
  }

  std::optional<SyntaxFault> value(int depth) {
    // The outermost value has depth 0, so depth 1000 is accepted and 1001 refused. Scalars count
    // as well: an array at depth 1000 may be empty but cannot hold an element.
    if (depth > kMaxNesting) return SyntaxFault{"recursion limit exceeded", i_};
    if (i_ >= s_.size()) return eof("a value");
    char c = s_[i_];
    if (c == '"') return string();
    if (c == '[' || c == '{') {
      bool obj = c == '{';
      ++i_;
      ws();
      // The empty container is settled here, so inside the loop a closing bracket straight after a
      // comma is known to be a fault.
      if (i_ < s_.size() && s_[i_] == (obj ? '}' : ']')) {
        ++i_;
        return std::nullopt;
      }
      while (true) {
        ws();
        if (obj) {
          if (i_ >= s_.size()) return eof("an object");
          if (s_[i_] != '"') return SyntaxFault{"key must be a string", i_};
          if (auto f = string()) return f;
          ws();
          if (i_ >= s_.size()) return eof("an object");
          if (s_[i_] != ':') return SyntaxFault{"expected `:`", i_};
          ++i_;
          ws();
        }
        if (auto f = value(depth + 1)) return f;
        ws();
        if (i_ >= s_.size()) return eof(obj ? "an object" : "a list");
        if (s_[i_] == ',') {
          ++i_;
          ws();
          // In "[1,]" this reports offset 3, the bracket rather than the comma.
          if (i_ < s_.size() && s_[i_] == (obj ? '}' : ']')) return SyntaxFault{"trailing comma", i_};
          continue;
        }
        if (s_[i_] == (obj ? '}' : ']')) {
          ++i_;
          return std::nullopt;
        }
        return SyntaxFault{obj ? "expected `,` or `}`" : "expected `,` or `]`", i_};
      }
    }
    if (c == 't' || c == 'f' || c == 'n') {
      std::string_view word = c == 't' ? "true" : (c == 'f' ? "false" : "null");
      for (size_t k = 0; k < word.size(); ++k) {
        // "tru" at the end of the text is an early end, while "trx" is a wrong byte at offset 2.
        if (i_ + k >= s_.size()) return eof("a value");
        if (s_[i_ + k] != word[k]) return SyntaxFault{"expected ident", i_ + k};
      }
      i_ += word.size();
      return std::nullopt;
    }
    if (c == '-' || digit(c)) {
      size_t len = 0;
      // Only the number's own bytes are consumed. In "[1x]" the number 1 is accepted and the loop
      // above then reports the x as a missing comma or bracket.
      if (auto f = number_fault(s_.substr(i_), len)) return SyntaxFault{f->message, i_ + f->offset};
      i_ += len;
      return std::nullopt;
    }
    return SyntaxFault{"expected value", i_};
  }
};

}  // namespace

std::optional<SyntaxFault> check_scalar(std::string_view t) {
  if (t.empty()) return SyntaxFault{"EOF while parsing a value", 0};
  char c = t.front();
  // Strings and containers are passed without a look inside; this function judges only literals
  // and numbers.
  if (c == '"' || c == '[' || c == '{') return std::nullopt;
  if (c == 't' || c == 'f' || c == 'n') {
    std::string_view word = c == 't' ? "true" : (c == 'f' ? "false" : "null");
    // The token must match to its end, so a trailing blank is a fault too: "truex" and "true "
    // both fail at offset 4, and "tru" falls to the length test below with offset 2.
    for (size_t k = 0; k < t.size(); ++k) {
      if (k >= word.size() || t[k] != word[k]) return SyntaxFault{"expected ident", k};
    }
    if (t.size() < word.size()) return SyntaxFault{"expected ident", t.size() - 1};
    return std::nullopt;
  }
  if (c == '-' || digit(c)) {
    size_t len = 0;
    if (auto f = number_fault(t, len)) return f;
    if (len != t.size()) return SyntaxFault{"invalid number", len};
    return std::nullopt;
  }
  return SyntaxFault{"expected value", 0};
}

bool is_integer_token(std::string_view t) {
  if (t.empty() || !(t.front() == '-' || digit(t.front()))) return false;
  // Looks only at the first byte and for the marks of a fraction or exponent, so it sorts tokens
  // and does not validate them.
  return t.find_first_of(".eE") == std::string_view::npos;
}

std::string describe_token(std::string_view t) {
  if (t.empty()) return "value";
  switch (t.front()) {
    case 'n': return "null";
    case 't': return "boolean `true`";
    case 'f': return "boolean `false`";
    // The token is quoted as it stands in the source, with its quotes and escapes.
    case '"': return "string " + std::string(t);
    case '[': return "sequence";
    case '{': return "map";
    default:
      if (is_integer_token(t)) return "integer `" + std::string(t) + "`";
      return "floating point `" + std::string(t) + "`";
  }
}

std::optional<SyntaxFault> unescape_into(std::string_view s, std::string& out) {
  out.reserve(out.size() + s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Copies whole runs between backslashes. On a fault, `out` keeps what was appended before it.
    size_t next = s.find('\\', i);
    if (next == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, next - i));
    i = next + 1;
    if (i >= s.size()) return SyntaxFault{"EOF while parsing a string", next};
    char e = s[i++];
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
        auto hi = hex4(s, i);
        if (!hi) return SyntaxFault{"invalid escape", i - 1};
        i += 4;
        uint32_t cp = *hi;
        // A low surrogate has meaning only as the second half of a pair, so it cannot come first.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return SyntaxFault{"lone leading surrogate in hex escape", i - 1};
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // The second half needs six bytes, a backslash, a u and four hex digits; testing the
          // size first keeps the two index reads in range.
          if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') {
            return SyntaxFault{"unexpected end of hex escape", i - 1};
          }
          auto lo = hex4(s, i + 2);
          if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return SyntaxFault{"lone leading surrogate in hex escape", i + 1};
          i += 6;
          // Joins the halves, ten bits from each: D83D and DE00 give 0x10000 + (0x3D << 10) +
          // 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return SyntaxFault{"invalid escape", i - 1};
    }
  }
  return std::nullopt;
}

std::optional<SyntaxFault> find_syntax_fault(std::string_view text) { return Scanner(text).run(); }

json::Pos position_of(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  uint64_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, static_cast<uint64_t>(offset - line_start + 1)};
}

}  // namespace tovik::thunderstore
