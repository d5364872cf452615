#include "desktop/assets.hpp"

#include <brotli/decode.h>

#include <map>

namespace qb::desktop {

std::string mime_for_path(std::string_view path) {
  static const std::map<std::string_view, std::string_view> kTypes = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"wasm", "application/wasm"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"webp", "image/webp"},
      {"jpg", "image/jpeg"}};
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  auto it = kTypes.find(path.substr(dot + 1));
  return it == kTypes.end() ? "application/octet-stream" : std::string(it->second);
}

std::optional<std::string> decompress_asset(const Asset& asset) {
  std::string out(asset.size, '\0');
  size_t decoded = out.size();
  if (BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded,
                              reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != asset.size) {
    return std::nullopt;
  }
  return out;
}

AssetResponse serve_asset(const AppContext& ctx, std::string_view request_path) {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  const Asset* asset = ctx.find_asset(path);
  AssetResponse r;
  if (!asset) return r;

  // Decompressed for each request and kept only until the web view has read it: the web engine
  // keeps what it needs, and a copy of every file the page ever fetched (the chat's Markdown, the
  // terminal, the faces) would stay in this process for its whole life.
  auto bytes = decompress_asset(*asset);
  if (!bytes) return r;
  auto body = std::make_shared<const std::string>(std::move(*bytes));
  r.status = 200;
  r.mime = asset->mime.empty() ? mime_for_path(path) : std::string(asset->mime);
  r.body = std::move(body);
  return r;
}

}  // namespace qb::desktop
