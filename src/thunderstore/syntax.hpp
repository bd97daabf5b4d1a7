// Small JSON text checks for the package list reader: the on-demand parser leaves tokens
// it is not asked about unchecked, and tells no line or column.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tovik::thunderstore {

// Deepest nesting of arrays and objects read, counting the outermost value as 0; deeper
// lists are refused rather than walked on the stack. Stays below the on-demand parser's
// own depth limit (1024, counted from 1).
inline constexpr int kMaxNesting = 1000;

struct SyntaxFault {
  std::string message;
  size_t offset = 0;  // of the byte the message is about, from the start of the checked text
};

// A literal or number token (no string, array or object): nothing when it is valid JSON.
[[nodiscard]] std::optional<SyntaxFault> check_scalar(std::string_view token);
// A number token without fraction or exponent.
[[nodiscard]] bool is_integer_token(std::string_view token);
// serde-style description of a token for type errors: "null", "integer `5`", "map", ...
[[nodiscard]] std::string describe_token(std::string_view token);
// Appends the unescaped form of a string's body (without quotes); a bad escape is a fault.
[[nodiscard]] std::optional<SyntaxFault> unescape_into(std::string_view body, std::string& out);
// Scans a whole document and answers its first syntax fault, if any.
[[nodiscard]] std::optional<SyntaxFault> find_syntax_fault(std::string_view text);
// Line and column (1-based, in bytes) of a byte offset.
[[nodiscard]] json::Pos position_of(std::string_view text, size_t offset);

}  // namespace tovik::thunderstore
