// Unicode-aware text helpers shared by every module.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovik {

// Trims characters with the Unicode White_Space property from both ends.
[[nodiscard]] std::string_view trim(std::string_view s);
[[nodiscard]] bool is_blank(std::string_view s);
// The text without any White_Space character, wherever it stands.
[[nodiscard]] std::string remove_white_space(std::string_view s);
// The first `count` Unicode scalar values of a UTF-8 text.
[[nodiscard]] std::string take_chars(std::string_view s, size_t count);
// Lower-cases in the root locale (full case mapping).
[[nodiscard]] std::string to_lower(std::string_view s);
// Upper-cases in the root locale (full case mapping: "ß" becomes "SS").
[[nodiscard]] std::string to_upper(std::string_view s);
[[nodiscard]] bool is_valid_utf8(std::string_view s);
// Whether `s` is exactly `digits` lower-case hex digits (names the program draws or hashes).
[[nodiscard]] bool is_lower_hex(std::string_view s, size_t digits);
// Appends one Unicode scalar value as UTF-8.
void append_utf8(std::string& out, uint32_t cp);
// Replaces every invalid sequence with U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view s);
// Every byte but the ASCII letters and digits and "-._~" as %XX (upper-case hex).
[[nodiscard]] std::string percent_encode(std::string_view s);

}  // namespace tovik
