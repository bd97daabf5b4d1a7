// minisign signature checks with OpenSSL: Ed25519 over the data (legacy "Ed") or over its
// BLAKE2b-512 digest (prehashed "ED"), and the global signature over the trusted comment.
#include <openssl/evp.h>

#include <memory>

#include "core/util.hpp"
#include "updater/updater.hpp"

namespace tovik::updater {

namespace {

const std::string kInvalidEncoding = "Invalid encoding in minisign data";
const std::string kUnexpectedAlgorithm = "Unexpected signature algorithm";
const std::string kUnsupported = "This signature algorithm is not supported by this implementation";
const std::string kOtherKey = "The signature was created with a different key than the one provided";
const std::string kFailed = "The signature verification failed";

constexpr size_t kKeyIdLen = 8;
constexpr size_t kPublicKeyLen = 32;
constexpr size_t kSignatureLen = 64;

// Both fields hold raw bytes, not text, and have their exact lengths because the decoded line is
// measured before it is cut.
struct PublicKey {
  std::string key_id;
  std::string key;
};

// The parts of a signature file: `sig` covers the data, or its digest when `prehashed` is set, and
// `global_sig` covers `sig` followed by the trusted comment.
struct Signature {
  bool prehashed = false;
  std::string key_id;
  std::string sig;
  std::string trusted_comment;
  std::string global_sig;
};

// Lines without their line ends; a final empty piece is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The pieces are views into `text`, which must outlive them. Empty lines in the middle are kept,
  // so the fixed line positions used by the readers below hold.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Outcome<PublicKey> read_public_key(std::string_view pubkey_b64) {
  // Base64 is undone twice: once for the whole key file, and again for the key line inside it.
  auto file = base64_decode(trim_ascii(pubkey_b64));
  if (!file) return std::unexpected(kInvalidEncoding);
  auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) return std::unexpected(kInvalidEncoding);
  auto raw = base64_decode(trim_ascii(lines[1]));
  if (!raw || raw->size() != 2 + kKeyIdLen + kPublicKeyLen) return std::unexpected(kInvalidEncoding);
  // The length was checked above, so the cuts below stay in range. A key carries only the "Ed"
  // mark; the choice between plain and prehashed is made by the signature.
  if (raw->compare(0, 2, "Ed") != 0) return std::unexpected(kUnsupported);
  return PublicKey{raw->substr(2, kKeyIdLen), raw->substr(2 + kKeyIdLen)};
}

Outcome<Signature> read_signature(std::string_view file) {
  auto lines = lines_of(file);
  // Line positions are fixed: comment, signature, trusted comment, global signature. Lines after
  // the fourth are ignored.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: ")) {
    return std::unexpected(kInvalidEncoding);
  }
  auto raw = base64_decode(trim_ascii(lines[1]));
  if (!raw || raw->size() != 2 + kKeyIdLen + kSignatureLen) return std::unexpected(kInvalidEncoding);
  auto global = base64_decode(trim_ascii(lines[3]));
  if (!global || global->size() != kSignatureLen) return std::unexpected(kInvalidEncoding);
  Signature s;
  if (raw->compare(0, 2, "ED") == 0) {
    s.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") != 0) {
    return std::unexpected(kUnexpectedAlgorithm);
  }
  s.key_id = raw->substr(2, kKeyIdLen);
  s.sig = raw->substr(2 + kKeyIdLen);
  // Kept untrimmed, as these bytes are part of what the global signature covers; dropping even a
  // trailing blank would make a good signature fail.
  s.trusted_comment = std::string(lines[2].substr(std::string_view("trusted comment: ").size()));
  s.global_sig = std::move(*global);
  return s;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Ed25519 verification; an OpenSSL without Ed25519 is an unsupported algorithm.
Outcome<bool> ed25519_verify(const std::string& key, std::string_view message, const std::string& sig) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  if (!pkey) return std::unexpected(kUnsupported);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing, and OpenSSL refuses a
  // separate digest for it.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return std::unexpected(kUnsupported);
  }
  // Ed25519 works only in this one-shot form, with the whole message in memory, not through the
  // update and final calls.
  int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // Only 1 means a match; a mismatch and an error inside OpenSSL both become false.
  return rc == 1;
}

Outcome<std::string> blake2b512(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr) != 1 || len != 64) {
    return std::unexpected(kUnsupported);
  }
  // The 64 raw bytes, not their hex form, are what a prehashed signature is made over.
  return std::string(reinterpret_cast<const char*>(out), len);
}

// The value of a "version:" field of the trusted comment (fields split by tabs or blanks).
std::optional<std::string_view> signed_version(std::string_view comment) {
  // Returns the first such field as a view into the comment: "timestamp:1\tversion:0.2.4" gives
  // "0.2.4". Repeated separators only make empty fields, which match nothing.
  size_t i = 0;
  while (i < comment.size()) {
    size_t end = comment.find_first_of(" \t", i);
    std::string_view field = comment.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (field.starts_with("version:")) return field.substr(8);
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return std::nullopt;
}

}  // namespace

Outcome<void> verify_signature(std::string_view data, std::string_view signature_b64, std::string_view pubkey_b64,
                               std::string_view announced_version) {
  auto key = read_public_key(pubkey_b64);
  if (!key) return std::unexpected(key.error());
  auto file = base64_decode(signature_b64);
  if (!file) return std::unexpected(fill("failed to decode base64 signature: {}", {file.error().detail()}));
  auto sig = read_signature(*file);
  if (!sig) return std::unexpected(sig.error());
  // The id only tells which key is meant and proves nothing by itself; comparing it first gives a
  // clearer message than a failed verification would.
  if (sig->key_id != key->key_id) return std::unexpected(kOtherKey);

  // The trusted comment means nothing until its global signature holds.
  auto global = ed25519_verify(key->key, sig->sig + sig->trusted_comment, sig->global_sig);
  if (!global) return std::unexpected(global.error());
  if (!*global) return std::unexpected(kFailed);

  // Declared outside the branch because `message` becomes a view of it and must stay valid until
  // the verification below.
  std::string digest;
  std::string_view message = data;
  if (sig->prehashed) {
    auto d = blake2b512(data);
    if (!d) return std::unexpected(d.error());
    digest = std::move(*d);
    message = digest;
  }
  auto ok = ed25519_verify(key->key, message, sig->sig);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return std::unexpected(kFailed);

  // Reached only after both signatures hold, so the field is known to be signed. The comparison is
  // of text, not of version order: "0.2.4" and "v0.2.4" differ. A comment without the field skips
  // this step.
  if (auto v = signed_version(sig->trusted_comment); v && *v != announced_version) {
    return std::unexpected(say(
        "The update was signed for version {} but the update endpoint announced version {}. The endpoint response "
        "may have been tampered with to force installing a different release.",
        {*v, announced_version}));
  }
  return {};
}

}  // namespace tovik::updater
