// The minisign signature reader of the self-updater: the signature file comes from the
// update server, next to the package. A signature that verifies must be the real one.
#include "core/util.hpp"
#include "support.hpp"
#include "updater/updater.hpp"

using namespace tovik;

namespace {

// A key pair made for this target with `minisign -G -W`; the corpus holds signatures of
// kData made with it (corpus/minisign/*.minisig, legacy and prehashed).
constexpr std::string_view kPublicKeyFile =
    "untrusted comment: minisign public key 6B5E613D9B7DDA64\n"
    "RWRk2n2bPWFea8ENRL1wYlm6RbDY9PNZsU5nQR2TE4Hg1mwAHTansHFL\n";
constexpr std::string_view kData = "Tovik update package\n";
constexpr std::string_view kVersion = "1.2.3";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  static const std::string key = base64_encode(kPublicKeyFile);
  // The file as the server sends it (base64 of the signature file), and the base64 text itself.
  auto r = updater::verify_signature(kData, base64_encode(input), key, kVersion);
  (void)updater::verify_signature(kData, input, key, kVersion);
  if (r) {
    // Only the signature files of the corpus can hold: any change to the signed part breaks them.
    auto again = updater::verify_signature(std::string(kData) + "x", base64_encode(input), key, kVersion);
    if (again) fuzz::broken("a signature verified for other data");
  }
  return 0;
}
