/*
 * Encrypts texts for storage and turns them back, with one key that lives in a file. protect and
 * unprotect both copy the key out through key_locked, which tries a cache, then the file, and for
 * protect alone makes a new file. A mutex guards the chosen path and the cache, and is let go
 * before the cipher work. remove_key_temporaries stands apart from this: it clears what key
 * creation left beside the key file.
 */
#include "profile/secrets.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/confined.hpp"
#include "core/process.hpp"
#include "core/util.hpp"

namespace tovik::secrets {
namespace {

// Changing a length makes stored values unreadable; twelve bytes is also OpenSSL's default GCM
// nonce length, so no call sets it.
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

using Key = std::array<unsigned char, kKeyLen>;

// Guards the three variables below. It is not recursive, so code that holds it must not call
// key_file or set_key_file.
std::mutex g_mutex;
fs::path g_override;
// The key read or made last, with the file it came from.
fs::path g_cached_path;
std::optional<Key> g_cached;

// A relative XDG_CONFIG_HOME is passed over for HOME; an empty result means neither gave a folder.
fs::path default_key_file() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "tovik" / "secrets.key";
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".config" / "tovik" / "secrets.key";
  return {};
}

AppError errno_error(int e) { return AppError::io(std::error_code(e, std::generic_category())); }

// Reads the key; nullopt when the file is missing, Io error when it is there but unusable.
Result<std::optional<Key>> read_key(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Only a missing file may lead to a new key. Any other failure, such as a symlink refused by
    // O_NOFOLLOW, stays an error, so key_locked stops there.
    if (errno == ENOENT) return std::optional<Key>();
    return fail(errno_error(errno));
  }
  Key key{};
  size_t got = 0;
  // Reads may come back short, so this goes on until 32 bytes or the end; a 20-byte file is
  // reported as damaged.
  while (got < kKeyLen) {
    ssize_t n = ::read(fd, key.data() + got, kKeyLen - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != kKeyLen) return fail(AppError::io("the secret key file " + path_text(file) + " is damaged"));
  return std::optional<Key>(key);
}

// The temporary a key is written to first: the key file's name, this and the writer's pid.
constexpr std::string_view kTemporaryInfix = ".new";

fs::path key_temporary(const fs::path& file, pid_t pid) {
  fs::path tmp = file;
  tmp += std::string(kTemporaryInfix) + std::to_string(pid);
  return tmp;
}

// Writes a fresh key beside the target and links it into place, so two processes that
// start at once agree on one key. The temporary stays locked while it has its name, so no
// start-up takes it for the leftover of a killed process (`remove_key_temporaries`).
Status create_key(const fs::path& file) {
  fs::path dir = file.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(AppError::io(ec));
  ::chmod(dir.c_str(), 0700);
  auto bytes = secure_random(kKeyLen);
  if (!bytes) return fail(bytes.error());
  const fs::path tmp = key_temporary(file, ::getpid());
  UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    fd = UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return fail(errno_error(errno));
    if (lock_new_item(fd.get())) break;
    if (attempt >= 3) return fail(errno_error(ENOENT));
  }
  Status ok = write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(bytes->data()), kKeyLen));
  if (ok && ::fsync(fd.get()) != 0) ok = fail(errno_error(errno));
  // Linking after the fsync means the key's name appears only with all its bytes behind it. Unlike
  // a rename, link never replaces a file: EEXIST means another process was first, and its key
  // stands.
  if (ok && ::link(tmp.c_str(), file.c_str()) != 0 && errno != EEXIST) ok = fail(errno_error(errno));
  ::unlink(tmp.c_str());
  if (!ok) return ok;
  return fd.close();
}

// The key, made on first use when `create` is set. Caller holds g_mutex.
Result<std::optional<Key>> key_locked(bool create) {
  fs::path file = g_override.empty() ? default_key_file() : g_override;
  if (file.empty()) return fail(AppError::io("no folder for the secret key (HOME is not set)"));
  // The path is compared too, so a change through set_key_file takes effect without clearing the
  // cache.
  if (g_cached && g_cached_path == file) return g_cached;
  auto key = read_key(file);
  if (!key) return key;
  if (!*key && create) {
    if (auto made = create_key(file); !made) return fail(made.error());
    // Read back rather than taken from create_key, because the file may hold another process's
    // key.
    key = read_key(file);
    if (!key) return key;
  }
  if (*key) {
    g_cached_path = file;
    g_cached = **key;
  }
  return key;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

fs::path key_file() {
  std::lock_guard lk(g_mutex);
  return g_override.empty() ? default_key_file() : g_override;
}

void set_key_file(fs::path p) {
  std::lock_guard lk(g_mutex);
  g_override = std::move(p);
}

void remove_key_temporaries() {
  const fs::path file = key_file();
  if (file.empty()) return;
  const fs::path dir = file.parent_path();
  const std::string stem = file.filename().native() + std::string(kTemporaryInfix);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename();
    if (!name.starts_with(stem)) continue;
    // Exactly the name a process id gives, of a process that is no running copy.
    pid_t pid = 0;
    // Converting the number back to text rejects other spellings: "007" parses as 7 and becomes
    // "7", which differs. An empty rest fails the parse, and "12x" stops before the end.
    const std::string_view digits = std::string_view(name).substr(stem.size());
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc() || end != digits.data() + digits.size() || std::to_string(pid) != digits) continue;
    if (is_running_copy(pid)) continue;
    (void)below::remove_unheld(dir, name, [](int fd) {
      struct stat st {};
      return ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
    });
  }
}

bool is_protected(std::string_view stored) { return stored.starts_with(kTag); }

Result<std::string> protect(std::string_view plain, std::string_view field) {
  Key key;
  {
    std::lock_guard lk(g_mutex);
    auto k = key_locked(true);
    if (!k) return fail(k.error());
    if (!*k) return fail(AppError::io("the secret key could not be made"));
    key = **k;
  }
  auto nonce = secure_random(kNonceLen);
  if (!nonce) return fail(nonce.error());

  // Nonce, ciphertext and tag share one buffer. A 5-byte text takes 12 + 5 + 16 = 33 bytes, with
  // the ciphertext at offset 12 and the tag at 17.
  std::string out(kNonceLen + plain.size() + kTagLen, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  std::copy(nonce->begin(), nonce->end(), buf);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  // The update with a null output feeds in the field name as authenticated data and must come
  // before the text. GCM adds no padding, so len equals the text's size; the tag can be fetched
  // only after the final call.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), buf) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(field), static_cast<int>(field.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), buf + kNonceLen, &len, bytes_of(plain), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), buf + kNonceLen + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, buf + kNonceLen + plain.size()) == 1;
  if (!ok) return fail(AppError::io("the secret could not be encrypted"));
  return std::string(kTag) + base64_encode(out);
}

std::optional<std::string> unprotect(std::string_view stored, std::string_view field) {
  if (!is_protected(stored)) return std::string(stored);
  auto raw = base64_decode(stored.substr(kTag.size()));
  if (!raw || raw->size() < kNonceLen + kTagLen) return std::nullopt;
  Key key;
  {
    std::lock_guard lk(g_mutex);
    // Reading never makes a key, since a new one could not open a value written under another.
    auto k = key_locked(false);
    if (!k || !*k) return std::nullopt;
    key = **k;
  }
  const auto* in = bytes_of(*raw);
  size_t n = raw->size() - kNonceLen - kTagLen;
  std::string plain(n, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  std::array<unsigned char, kTagLen> tag;
  std::copy(in + kNonceLen + n, in + raw->size(), tag.begin());
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  // The output is unverified until EVP_DecryptFinal_ex has checked the tag, which must be set
  // before it. A wrong key, another field name or a changed byte fails there, and the decrypted
  // text is dropped.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), in) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(field), static_cast<int>(field.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &len, in + kNonceLen, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + len, &fin) == 1;
  if (!ok) return std::nullopt;
  return plain;
}

}  // namespace tovik::secrets
