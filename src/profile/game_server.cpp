/*
 * Trims and checks a server address and its password, stopping at the first rule that fails. There
 * are three outcomes: an error, success holding nothing for a blank address, or a `GameServer`
 * built from the trimmed texts.
 */
#include "profile/game_server.hpp"

#include "core/text.hpp"

namespace tovik {

namespace {

constexpr Text kBadAddress{"Adres serwera może mieć tylko litery, cyfry, kropki, myślniki i dwukropek przed portem",
                           "The server address may only contain letters, digits, dots, hyphens and a colon before "
                           "the port"};
constexpr Text kBadPassword{"Nieprawidłowe hasło serwera", "Invalid server password"};

bool address_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == ':' || c == '[' || c == ']' || c == '_';
}

// C0, DEL and the C1 range U+0080..U+009F (encoded as C2 80..C2 9F).
bool has_control_char(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0085 is stored as C2 85: C2 also starts printable characters, so the byte after it
    // decides.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

Result<std::optional<GameServer>> checked_game_server(std::string_view address, std::string_view password) {
  const std::string_view addr = trim(address);
  if (addr.empty()) return std::optional<GameServer>();
  // A leading "-" would reach the game's command line as an option of its own.
  if (addr.size() > kMaxServerAddress || addr.front() == '-') return fail(AppError::msg(kBadAddress));
  for (char c : addr) {
    if (!address_char(static_cast<unsigned char>(c))) return fail(AppError::msg(kBadAddress));
  }
  const std::string_view pass = trim(password);
  // Counted in bytes: 65 letters "ą" take 130 and are refused.
  if (pass.size() > kMaxServerPassword) return fail(AppError::msg(kBadPassword));
  // The order matters little for the answer but both checks are needed: `has_control_char` knows
  // C1 characters in their two-byte form, and a bare 0x85 is refused as invalid UTF-8.
  if (!is_valid_utf8(pass) || has_control_char(pass)) return fail(AppError::msg(kBadPassword));
  return std::optional<GameServer>(GameServer{std::string(addr), std::string(pass)});
}

}  // namespace tovik
