/*
 * Gathers the policy, version, update settings, assets and icon into one AppContext and answers
 * questions from it. content_security_policy and opener_allows read the context that
 * build_app_context fills; the two icon helpers need no context and deal with sizes and pixels.
 */
#include "shell/context.hpp"

#include <algorithm>

#include "settings/settings.hpp"

std::span<const unsigned char> tovik_icon_png();

namespace tovik {

namespace {

// The page talks to the back end only over the shell's channel: the window's script
// message handler (no address at all) or, in browser mode, its own origin.
constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' https: data:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; connect-src 'self'";

}  // namespace

AppContext build_app_context(const AssetTable& assets) {
  AppContext ctx;
  ctx.config.csp = std::string(kPolicy);
  ctx.config.version = std::string(updater::kPackageInfo.version);
  ctx.config.updater.endpoints = {std::string(updater::kEndpoint)};
  ctx.config.updater.pubkey = std::string(updater::kPubkey);
  ctx.config.updater.install_mode = std::string(updater::kInstallMode);
  ctx.package = updater::kPackageInfo;
  // Only the address is kept, so the table must outlive the context.
  ctx.assets = &assets;
  ctx.icon_png = tovik_icon_png();
  ctx.opener_schemes = {"mailto:", "tel:", "http://", "https://"};
  return ctx;
}

std::string content_security_policy(const AppContext& ctx) {
  std::string policy = ctx.config.csp + "; script-src 'self'";
  if (ctx.assets) {
    for (auto h : ctx.assets->script_hashes) {
      policy += ' ';
      policy += h;
    }
  }
  return policy;
}

bool opener_allows(const AppContext& ctx, std::string_view url) {
  // Schemes are case-insensitive; the rest of the address goes to the system untouched.
  std::string lower;
  for (char c : url.substr(0, 8)) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return std::any_of(ctx.opener_schemes.begin(), ctx.opener_schemes.end(), [&](const std::string& s) {
    // Something must follow the scheme: "tel:" alone is refused.
    return url.size() > s.size() && std::string_view(lower).starts_with(s);
  });
}

int icon_dimension(int metric) { return metric < 1 ? 32 : metric; }

std::optional<RgbaImage> icon_from_bgra(int width, int height, std::span<const uint8_t> bgra,
                                        std::span<const uint8_t> mask_bgra) {
  if (width < 1 || height < 1) return std::nullopt;
  size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (bgra.size() < n * 4) return std::nullopt;
  RgbaImage img{width, height, std::vector<uint8_t>(bgra.begin(), bgra.begin() + n * 4)};
  bool no_alpha = true;
  for (size_t i = 0; i < n && no_alpha; ++i) no_alpha = img.pixels[i * 4 + 3] == 0;
  // With every alpha byte zero the image would be invisible, so the mask decides: a zero in the
  // first byte of its pixel gives opaque (255), any other value clear (0).
  if (no_alpha) {
    if (mask_bgra.size() < n * 4) return std::nullopt;
    for (size_t i = 0; i < n; ++i) img.pixels[i * 4 + 3] = mask_bgra[i * 4] == 0 ? 255 : 0;
  }
  // Swapping bytes 0 and 2 turns BGRA into RGBA: 10, 20, 30, 255 becomes 30, 20, 10, 255.
  for (size_t i = 0; i < n; ++i) std::swap(img.pixels[i * 4], img.pixels[i * 4 + 2]);
  return img;
}

}  // namespace tovik
