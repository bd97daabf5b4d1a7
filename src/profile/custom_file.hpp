// The check every custom-file record passes before its name or hash is used in a path or a
// request: records built for a file the user adds, and records from a sync server alike.
#pragma once
#include <cstdint>

#include "core/error.hpp"
#include "profile/profile.hpp"

namespace tovik {

// The largest custom mod file, in bytes (50 MiB).
inline constexpr uint64_t kMaxCustomFileSize = 52'428'800;

// Valid: `file_name` of 1 to 100 bytes of ASCII letters, digits and " _-.()", not starting
// with ".", ending in ".dll" or ".zip" in any case; `sha256` 64 lower-case hex digits;
// `size` at most kMaxCustomFileSize. Otherwise "Invalid custom mod file: {file_name}".
[[nodiscard]] Status validate_custom_file(const CustomFile& file);

}  // namespace tovik
