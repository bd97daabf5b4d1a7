/*
 * Formats times, draws random ids, hashes, converts to hex and to and from base64, and reads and
 * writes whole files. Random drawing, base64 decoding and file access report failure through a
 * Result or Status, while the incremental hash remembers it as a null context and ends in an empty
 * digest. Reading text is reading bytes plus a UTF-8 check, and the atomic write only splits the
 * path before `below::write_atomic` does the work.
 */
#include "core/util.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "core/confined.hpp"
#include "core/text.hpp"

namespace tovik {

std::string rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. Half a second
  // before the epoch gives 0 and -500000000, which becomes second -1 and fraction 500000000:
  // "1969-12-31T23:59:59.500+00:00".
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    // The shortest width that loses nothing is taken: 120000000 ns gives ".120", and 1500000 ns
    // gives ".001500".
    if (frac % 1'000'000 == 0) std::snprintf(f, sizeof f, ".%03lld", static_cast<long long>(frac / 1'000'000));
    else if (frac % 1'000 == 0) std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac / 1'000));
    else std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    out += f;
  }
  return out + "+00:00";
}

std::string now_rfc3339() { return rfc3339(std::chrono::system_clock::now()); }

Result<std::vector<uint8_t>> secure_random(size_t n) {
  std::vector<uint8_t> out(n);
  // Only 1 means success; on any other result the buffer is dropped, so no caller gets bytes that
  // were not drawn.
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    return fail(AppError::io("the system's secure random source failed"));
  }
  return out;
}

namespace {
// Two lower-case hex digits a byte.
std::string hex_of(const unsigned char* d, size_t n) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}
}  // namespace

Result<std::string> uuid_v4_hex() {
  auto bytes = secure_random(16);
  if (!bytes) return fail(bytes.error());
  auto& b = *bytes;
  // The version goes into the high half of byte 6, so the 13th hex digit is always 4. The variant
  // sets the top two bits of byte 8 to 10: 0xFF becomes 0xBF, and the 17th digit is one of 8, 9, a
  // or b. The other 122 bits stay random.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return hex_of(b.data(), b.size());
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return hex_of(d, sizeof d);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Without a context (out of memory) every digest comes out empty and so matches nothing.
  if (ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view bytes) {
  if (ctx_ && EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) {
    // Dropping the context makes the failure last: later pieces are ignored and `hex` returns an
    // empty text, not the digest of a part.
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

std::string Sha256::hex() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!ctx_ || EVP_DigestFinal_ex(ctx_, d, &n) != 1) return {};
  EVP_MD_CTX_free(ctx_);
  ctx_ = nullptr;
  return hex_of(d, n);
}

std::string base64_encode(std::string_view bytes) {
  // Four characters for every three bytes begun, and one for the NUL that EVP_EncodeBlock adds: 5
  // bytes need 9. It returns 8, without the NUL, and the resize cuts that off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return fail(AppError::io("Invalid base64 length"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      uint32_t d = 0;
      if (c == '=') {
        // Padding may stand only in the last two places of the last group, since one byte already
        // needs two symbols.
        if (i + 4 != text.size() || k < 2) return fail(AppError::io("Invalid base64 padding"));
        ++pad;
      } else {
        if (pad) return fail(AppError::io("Invalid base64 padding"));
        auto pos = alphabet.find(c);
        if (pos == std::string_view::npos) {
          return fail(AppError::io("Invalid base64 symbol at offset " + std::to_string(i + k)));
        }
        d = static_cast<uint32_t>(pos);
      }
      v = (v << 6) | d;
    }
    // The bits a padded group leaves unused must be zero: one text per byte string.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0))
      return fail(AppError::io("Invalid base64 padding"));
    // A "=" adds six zero bits, so the bytes keep their places: "TWE=" gives 0x4D6100 and so 4D
    // 61. "TWF=" gives 0x4D6140, whose low byte is not zero, and was refused above.
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

Result<std::string> read_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(AppError::io(std::error_code(errno, std::generic_category())));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Closing may overwrite errno, so the read's error is kept first.
      int e = errno;
      ::close(fd);
      return fail(AppError::io(std::error_code(e, std::generic_category())));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> read_text_file(const fs::path& p) {
  auto bytes = read_file(p);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return fail(AppError::io("stream did not contain valid UTF-8"));
  return bytes;
}

fs::path atomic_temporary(const fs::path& target) {
  fs::path tmp = target.filename();
  tmp += ".tmp";
  return tmp;
}

Status write_file_atomic(const fs::path& target, std::string_view bytes) {
  // A bare file name has an empty parent path, which would name no folder; "." stands for the
  // current one.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  return below::write_atomic(folder, target.filename(), atomic_temporary(target), bytes);
}

}  // namespace tovik
