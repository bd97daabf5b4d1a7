// The page's files compiled into the program: brotli blobs keyed by absolute URL path, and
// the content-security hashes of the page's scripts (made by tools/embed_assets.cpp).
#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tovik {

struct Asset {
  std::string_view path;                // "/index.html", "/assets/app-1a2b3c4d.js"
  std::span<const unsigned char> data;  // one brotli stream
  size_t size;                          // bytes after decompression
};

struct AssetTable {
  std::span<const Asset> entries;             // sorted by path
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" of every script file
};

// The program's own page: the built page when it was there at build time, else the small
// stand-in page of the tests.
const AssetTable& embedded_assets();

// Exact-path lookup; an empty path or "/" is the entry page.
[[nodiscard]] const Asset* find_asset(const AssetTable& table, std::string_view path);
[[nodiscard]] Result<std::string> decompress_asset(const Asset& asset);
[[nodiscard]] std::string_view content_type_for(std::string_view path);

}  // namespace tovik
