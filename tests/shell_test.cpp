// The built-in configuration and the embedded page table.
#include <gtest/gtest.h>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/util.hpp"
#include "shell/channel.hpp"
#include "shell/context.hpp"
#include "support/test_page.hpp"
#include "updater/config.hpp"

namespace tovik {
namespace {

// The version is written in several files; a release that bumps one of them bumps them all.
TEST(Context, OneVersionRunsThroughTheBuildThePageAndTheProgram) {
  AppContext ctx = build_app_context(tovik_test_page_assets());
  const std::string version(updater::kPackageInfo.version);
  EXPECT_EQ(ctx.package.version, version);
  EXPECT_EQ(HttpOptions().user_agent, "Tovik/" + version);
  auto cmake = read_file(fs::path(TOVIK_SOURCE_DIR) / "CMakeLists.txt");
  ASSERT_TRUE(cmake);
  // The space after the version stops a longer one from matching: 1.2.3 must not be found in
  // 1.2.30.
  EXPECT_NE(cmake->find("project(tovik VERSION " + version + " "), std::string::npos);
  auto page = json::parse(read_file(fs::path(TOVIK_SOURCE_DIR) / "ui/package.json").value());
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["version"], version);
  // The window's icon is a PNG.
  ASSERT_GT(ctx.icon_png.size(), 8u);
  // A PNG file starts with one non-text byte followed by the letters "PNG", hence the offset of 1.
  // The size check above keeps this read in bounds.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ctx.icon_png.data()) + 1, 3), "PNG");
}

TEST(Context, OpenerTakesOnlyMailTelephoneAndWebAddresses) {
  AppContext ctx = build_app_context(tovik_test_page_assets());
  // The scheme is compared without regard to case, as the last address shows.
  for (const char* ok : {"mailto:a@b.c", "tel:+48123", "http://example.org", "https://thunderstore.io/x",
                         "HTTPS://EXAMPLE.ORG"}) {
    EXPECT_TRUE(opener_allows(ctx, ok)) << ok;
  }
  // A bare scheme with nothing after it is refused, a leading space is not trimmed, and "httpsx"
  // shows that the whole scheme must match.
  for (const char* no : {"file:///etc/passwd", "ftp://example.org", "javascript:alert(1)", "steam://run/892970",
                         "https://", "mailto:", "", " https://example.org", "httpsx://a"}) {
    EXPECT_FALSE(opener_allows(ctx, no)) << no;
  }
}

TEST(Context, PolicyAddsEveryScriptHash) {
  AppContext ctx = build_app_context(tovik_test_page_assets());
  std::string policy = content_security_policy(ctx);
  EXPECT_TRUE(policy.starts_with("default-src 'self'; img-src 'self' https: data:; "));
  // Stops the test before the index below if the page has no script hash.
  ASSERT_EQ(ctx.assets->script_hashes.size(), 1u);
  EXPECT_TRUE(policy.ends_with("; script-src 'self' " + std::string(ctx.assets->script_hashes[0])));
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
}

TEST(Assets, ExactPathLookupAndDecompression) {
  const AssetTable& t = tovik_test_page_assets();
  const Asset* index = find_asset(t, "/index.html");
  ASSERT_NE(index, nullptr);
  // The empty path and "/" both give the index entry itself. Other paths must match exactly: no
  // case folding and no resolving of "..".
  EXPECT_EQ(find_asset(t, ""), index);
  EXPECT_EQ(find_asset(t, "/"), index);
  EXPECT_EQ(find_asset(t, "/index.htm"), nullptr);
  EXPECT_EQ(find_asset(t, "/INDEX.HTML"), nullptr);
  EXPECT_EQ(find_asset(t, "/assets/../index.html"), nullptr);
  auto html = decompress_asset(*index);
  ASSERT_TRUE(html);
  EXPECT_TRUE(html->starts_with("<!doctype html>"));
  EXPECT_EQ(content_type_for("/assets/x.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("/assets/x.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/noext"), "application/octet-stream");
}

TEST(Icon, SizeFallsBackTo32) {
  // Zero and negative sizes give 32, while a positive size is kept, even 1.
  EXPECT_EQ(icon_dimension(0), 32);
  EXPECT_EQ(icon_dimension(-5), 32);
  EXPECT_EQ(icon_dimension(1), 1);
  EXPECT_EQ(icon_dimension(48), 48);
}

TEST(Icon, PixelsTurnToRgbaWithTheMaskOnlyWhenNoAlphaAtAll) {
  // 2 x 1 pixels: blue, green, red, alpha.
  const std::vector<uint8_t> with_alpha = {1, 2, 3, 0, 4, 5, 6, 128};
  const std::vector<uint8_t> mask = {0, 0, 0, 0, 255, 255, 255, 0};
  // One alpha that is not zero (128) is enough to keep the alpha channel as it is, so the first
  // pixel stays at 0 and no mask is needed. Blue and red swap: 1, 2, 3 becomes 3, 2, 1.
  auto a = icon_from_bgra(2, 1, with_alpha, {});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->pixels, (std::vector<uint8_t>{3, 2, 1, 0, 6, 5, 4, 128}));

  const std::vector<uint8_t> no_alpha = {1, 2, 3, 0, 4, 5, 6, 0};
  // Every alpha is 0, so the mask decides: black (0) makes the first pixel opaque, 255, and white
  // (255) makes the second transparent, 0.
  auto b = icon_from_bgra(2, 1, no_alpha, mask);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->pixels, (std::vector<uint8_t>{3, 2, 1, 255, 6, 5, 4, 0}));

  EXPECT_FALSE(icon_from_bgra(2, 1, no_alpha, {}));             // no mask to read
  EXPECT_FALSE(icon_from_bgra(2, 2, with_alpha, mask));         // too few rows
  EXPECT_FALSE(icon_from_bgra(0, 1, with_alpha, mask));
}

TEST(Key, ComparesWholeKeysOnly) {
  EXPECT_TRUE(key_matches("abcdefghij0123456789", "abcdefghij0123456789"));
  // A key one character shorter or longer fails although the common part is equal, and two empty
  // keys do not match either.
  EXPECT_FALSE(key_matches("abcdefghij0123456789", "abcdefghij012345678"));
  EXPECT_FALSE(key_matches("abcdefghij0123456789", "abcdefghij01234567890"));
  EXPECT_FALSE(key_matches("abcdefghij0123456789", ""));
  EXPECT_FALSE(key_matches("", ""));
}

}  // namespace
}  // namespace tovik
