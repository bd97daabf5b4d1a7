// The rules a game server must pass before it is stored in a profile or joined at launch.
#pragma once
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "profile/profile.hpp"

namespace tovik {

inline constexpr size_t kMaxServerAddress = 255;   // bytes
inline constexpr size_t kMaxServerPassword = 128;  // bytes of UTF-8

// Trims both texts. An empty address means no game server (the password is then not looked
// at). Otherwise the address must be ASCII letters, digits and ".-:[]_", not starting with
// "-", and the password free of control characters; the first rule that fails is the error.
// The game gets these texts as arguments, so nothing that passes can turn into an argument
// of its own.
[[nodiscard]] Result<std::optional<GameServer>> checked_game_server(std::string_view address,
                                                                    std::string_view password);

}  // namespace tovik
