#pragma once
// Serving the embedded page: table lookup, brotli decompression, MIME types.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/context.hpp"

namespace qb::desktop {

struct AssetResponse {
  int status = 404;
  std::string mime;
  std::shared_ptr<const std::string> body;  // empty for a miss
};

std::string mime_for_path(std::string_view path);

// Only entries of the table are served; a request path never reaches the file system.
// "/" means "/index.html"; a query or fragment is ignored.
AssetResponse serve_asset(const AppContext& ctx, std::string_view request_path);

// Decompresses one entry; none when the bytes are not valid brotli.
std::optional<std::string> decompress_asset(const Asset& asset);

}  // namespace qb::desktop
