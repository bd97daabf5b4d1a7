/*
 * Scans UTF-8 with ICU's macros to trim, strip, cut, check and repair text, and maps case through
 * ICU as well; percent-encoding and the hex check work on single bytes instead. Trimming, the
 * blank test and the removal of white space share one definition of it. For an invalid sequence
 * the macro gives a negative value, and the function at hand decides whether to keep, count,
 * replace or refuse those bytes. Nothing is kept between calls.
 */
#include "core/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace tovik {
namespace {

bool is_white_space(UChar32 c) {
  // U+200B and U+FEFF are absent because they lack the White_Space property, so trimming leaves
  // them in place.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Calls `f(c, bytes)` for each scalar value of a UTF-8 text with the bytes it took; `c` is
// negative for an invalid sequence.
template <class F>
void each_scalar(std::string_view s, F&& f) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len;) {
    int32_t start = i;
    UChar32 c;
    // U8_NEXT moves `i` past at least one byte even when the sequence is invalid, so the loop ends
    // and the pieces passed to `f` join up to the whole text.
    U8_NEXT(p, i, len, c);
    f(c, s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
}

}  // namespace

std::string_view trim(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < len) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0 || !is_white_space(c)) break;
    start = i;
  }
  int32_t end = len;
  // For a text of white space alone `start` has reached `len` by now, so this loop is skipped and
  // the result is empty.
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, start, i, c);
    if (c < 0 || !is_white_space(c)) break;
    end = i;
  }
  // The result is a view into the caller's bytes and lasts only as long as they do.
  return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

bool is_lower_hex(std::string_view s, size_t digits) {
  return s.size() == digits &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string remove_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  each_scalar(s, [&](UChar32 c, std::string_view bytes) {
    if (c < 0 || !is_white_space(c)) out.append(bytes);
  });
  return out;
}

std::string take_chars(std::string_view s, size_t count) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  // An invalid sequence counts as one character. The cut falls between sequences, so "aéb" with a
  // count of 2 gives the three bytes of "aé".
  for (size_t n = 0; n < count && i < len; ++n) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
  }
  return std::string(s.substr(0, static_cast<size_t>(i)));
}

namespace {

using CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// Full case mapping in the root locale; the text as it is when ICU refuses it.
std::string map_case(std::string_view s, CaseFn fn) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), ucasemap_close);
  if (U_FAILURE(status)) return std::string(s);
  std::string out(s.size() + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t n =
        fn(map.get(), out.data(), static_cast<int32_t>(out.size()), s.data(), static_cast<int32_t>(s.size()), &status);
    // On overflow ICU returns the length it needs. Ten "ΐ" take 20 bytes, so the buffer has 28,
    // but their upper case needs 60. The second attempt then fits exactly, and the missing
    // terminator is only a warning, which U_FAILURE does not count.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) return std::string(s);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return std::string(s);
}

}  // namespace

std::string to_lower(std::string_view s) { return map_case(s, ucasemap_utf8ToLower); }

std::string to_upper(std::string_view s) { return map_case(s, ucasemap_utf8ToUpper); }

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: 2 from the top four bits, then 02 and 2C from two groups of six.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  each_scalar(s, [&](UChar32 c, std::string_view bytes) {
    if (c < 0) out += "\xEF\xBF\xBD";
    else out.append(bytes);
  });
  return out;
}

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: "é" is C3 A9 and becomes "%C3%A9", while a negative value would
  // index before the start of `kHex`.
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace tovik
