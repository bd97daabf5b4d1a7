// Secrets of the user at rest (a sync token, a game-server password): AES-256-GCM under a
// random per-user key kept in the user's config folder, outside the data folder, so a copied
// or shared data folder does not carry readable secrets.
//
// A protected value is the text "tovik-protect:v1:" followed by base64(nonce | ciphertext |
// tag); the field name is authenticated with it, so a value cannot be moved to another field.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tovik::secrets {

inline constexpr std::string_view kTag = "tovik-protect:v1:";

// "$XDG_CONFIG_HOME/tovik/secrets.key", else "~/.config/tovik/secrets.key", unless a test
// has pointed it elsewhere.
[[nodiscard]] std::filesystem::path key_file();
// Test seam: an empty path goes back to the user's config folder.
void set_key_file(std::filesystem::path p);

// Removes what a key's first making left when its process was killed: the temporary
// "secrets.key.new<pid>" beside the key file, by that exact name, when no running copy of the
// program has that pid and nobody holds it. Meant for start-up.
void remove_key_temporaries();

[[nodiscard]] bool is_protected(std::string_view stored);
// Makes the key file (folder 0700, file 0600) when it does not exist yet.
[[nodiscard]] Result<std::string> protect(std::string_view plain, std::string_view field);
// nullopt when the value is protected but cannot be read here (another user's or machine's
// key, a damaged text); a plain value comes back as it is.
[[nodiscard]] std::optional<std::string> unprotect(std::string_view stored, std::string_view field);

}  // namespace tovik::secrets
