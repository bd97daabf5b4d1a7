// Thunderstore's legacy profile service, which keeps r2modman codes under short keys: the
// export stores a code there, the import fetches one back. Reached under the built-in
// Thunderstore site over HTTPS only, without authorisation, through the shared client.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http.hpp"

namespace tovik {

inline constexpr std::string_view kLegacyCreatePath = "/api/experimental/legacyprofile/create/";
inline constexpr std::string_view kLegacyGetPath = "/api/experimental/legacyprofile/get/";
// The create's answer is a small JSON object.
inline constexpr size_t kMaxLegacyKeyReplyBytes = 1u << 20;

// POSTs the code text; answers the key of the service's {"key": ...} reply. Every failure,
// an unreadable reply included, is the Http kind.
[[nodiscard]] Result<std::string> store_r2_code(HttpClient& client, std::string_view code);

// GETs the code text stored under `key` (already checked), invalid UTF-8 replaced. A key the
// service does not know is "The code has expired or doesn't exist - ask for a new one".
[[nodiscard]] Result<std::string> fetch_r2_code(HttpClient& client, std::string_view key);

}  // namespace tovik
