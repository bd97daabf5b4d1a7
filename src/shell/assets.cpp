/*
 * Looks up the page's files by path, unpacks them and names their content type. find_asset gives
 * an entry whose data is still compressed; decompress_asset unpacks it, and content_type_for needs
 * only the path.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace tovik {

const Asset* find_asset(const AssetTable& table, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  // The search relies on entries sorted by this same comparison; it stops at the first path not
  // below the wanted one, so equality is checked next.
  auto it = std::lower_bound(table.entries.begin(), table.entries.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == table.entries.end() || it->path != path) return nullptr;
  return &*it;
}

Result<std::string> decompress_asset(const Asset& asset) {
  std::string out(asset.size, '\0');
  size_t size = out.size();
  // size goes in as the buffer's capacity and comes back as the bytes written; fewer than recorded
  // would leave zeros at the end, so that counts as damage.
  auto rc = BrotliDecoderDecompress(asset.data.size(), asset.data.data(), &size,
                                    reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) {
    return fail(AppError::msg(fill("embedded asset {} is damaged", {asset.path})));
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  // "/app.min.js" gives "js"; a path with no dot gives an empty extension, which no entry has.
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kinds[] = {
      {"html", "text/html; charset=utf-8"}, {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
      {"json", "application/json"}, {"svg", "image/svg+xml"}, {"png", "image/png"},
      {"ico", "image/x-icon"}, {"woff2", "font/woff2"}, {"woff", "font/woff"}, {"ttf", "font/ttf"},
      {"webp", "image/webp"}, {"txt", "text/plain; charset=utf-8"},
  };
  for (const auto& k : kinds) {
    if (k.ext == ext) return k.type;
  }
  return "application/octet-stream";
}

}  // namespace tovik
