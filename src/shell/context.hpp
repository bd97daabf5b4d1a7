// The application context: everything fixed when the program is built that the shell needs
// before anything else runs (identity, the one window, the page's security policy, the
// updater's settings, the default icon, the page's embedded files). Built once at start-up
// on the context thread, read-only afterwards.
#pragma once
#include "updater/config.hpp"
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"

namespace tovik {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Tovik";
  double width = 1200, height = 780;
  double min_width = 920, min_height = 600;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file; never shown or logged
  std::string install_mode;
};

struct AppConfig {
  std::string product_name = "Tovik";
  std::string version;
  // Names the shell's own per-application data folder, which start-up migrates from.
  std::string identifier = "app.tovik.modmanager";
  WindowConfig window;
  std::string csp;  // without the script-src directive, which the shell adds when serving
  UpdaterConfig updater;
};

struct RgbaImage {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;  // rows top to bottom, 4 bytes a pixel: red, green, blue, alpha
};

struct AppContext {
  AppConfig config;
  const AssetTable* assets = nullptr;
  updater::PackageInfo package;
  std::span<const unsigned char> icon_png;  // the program's icon, decoded by the window
  // The only address schemes the opener hands to the system.
  std::vector<std::string> opener_schemes;
};

[[nodiscard]] AppContext build_app_context(const AssetTable& assets);

// The policy sent with every page: the built-in directives plus a script-src of 'self' and
// the script hashes of the embedded page.
[[nodiscard]] std::string content_security_policy(const AppContext& ctx);

// Whether the opener may hand `url` to the system: "mailto:", "tel:", "http://", "https://".
[[nodiscard]] bool opener_allows(const AppContext& ctx, std::string_view url);

// The default icon's side: a system metric below 1 means 32.
[[nodiscard]] int icon_dimension(int metric);
// Turns width x height pixels read as blue, green, red, alpha into RGBA. When no pixel has
// any alpha, the mask decides (black in the mask: opaque, else transparent); without a
// usable mask, or with too few pixels, there is no icon.
[[nodiscard]] std::optional<RgbaImage> icon_from_bgra(int width, int height, std::span<const uint8_t> bgra,
                                                      std::span<const uint8_t> mask_bgra);

}  // namespace tovik
