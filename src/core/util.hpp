// Time texts, secure randomness, hashes and file helpers shared by every module.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

struct evp_md_ctx_st;

namespace tovik {

namespace fs = std::filesystem;

// RFC 3339 in UTC with "+00:00"; the fraction only when non-zero, in 3, 6 or 9 digits.
[[nodiscard]] std::string rfc3339(std::chrono::system_clock::time_point t);
[[nodiscard]] std::string now_rfc3339();

// Bytes from the system's secure random source.
[[nodiscard]] Result<std::vector<uint8_t>> secure_random(size_t n);
// A random version-4 UUID as 32 lower-case hex digits, without hyphens.
[[nodiscard]] Result<std::string> uuid_v4_hex();

[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// SHA-256 fed piece by piece, for data that is never held whole.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The digest of everything fed, as `sha256_hex` writes it; once only (empty afterwards).
  [[nodiscard]] std::string hex();

 private:
  evp_md_ctx_st* ctx_;
};
[[nodiscard]] std::string base64_encode(std::string_view bytes);
// Strict: the standard alphabet, "=" padding present and right, unused bits zero. A refusal
// is an Io error with this component's English text; callers word their own message.
[[nodiscard]] Result<std::string> base64_decode(std::string_view text);

// A path as UTF-8 text, invalid parts replaced by U+FFFD.
[[nodiscard]] std::string path_text(const fs::path& p);

// The whole file; content that is not valid UTF-8 is an Io error.
[[nodiscard]] Result<std::string> read_text_file(const fs::path& p);
[[nodiscard]] Result<std::string> read_file(const fs::path& p);
// Writes to "<name>.tmp" beside the target, then renames it over the target, so a reader
// sees the old or the new content whole; a failed write leaves the target as it was and no
// temporary file (`below::write_atomic` in the target's folder).
[[nodiscard]] Status write_file_atomic(const fs::path& target, std::string_view bytes);
// The name of that temporary file for `target`: its file name and ".tmp".
[[nodiscard]] fs::path atomic_temporary(const fs::path& target);

}  // namespace tovik
