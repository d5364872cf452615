#include "page_files.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string_view>

#include "connection.hpp"
#include "desktop/assets.hpp"

namespace qb::httphost {
namespace {

constexpr const char* kServeScript = "/__qb_serve.js";

// The types the library would compress.
bool compressible(std::string_view mime) {
  return (mime.starts_with("text/") && !mime.starts_with("text/event-stream")) ||
         mime.find("javascript") != std::string_view::npos ||
         mime.find("json") != std::string_view::npos || mime.find("xml") != std::string_view::npos;
}

}  // namespace

void PageFiles::load(std::optional<std::filesystem::path> dist) {
  dist_ = std::move(dist);
  if (!dist_) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(*dist_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    // Lexically: fs::relative resolves every component of every path through the file system.
    dist_files_["/" + it->path().lexically_relative(*dist_).generic_string()] = it->path();
  }
}

std::shared_ptr<const std::string> PageFiles::dist_file(const std::string& path) {
  auto listed = dist_files_.find(path);
  if (listed == dist_files_.end()) return nullptr;
  std::lock_guard lk(dist_mu_);
  if (auto it = dist_bodies_.find(path); it != dist_bodies_.end()) return it->second;
  std::ifstream in(listed->second, std::ios::binary);
  std::string body;
  if (in) {
    in.seekg(0, std::ios::end);
    body.resize(static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg())));
    in.seekg(0);
    in.read(body.data(), static_cast<std::streamsize>(body.size()));
  }
  if (!in) return nullptr;
  return dist_bodies_[path] = std::make_shared<const std::string>(std::move(body));
}

void PageFiles::set_saved_theme(std::string theme) {
  std::lock_guard lk(theme_mu_);
  theme_ = std::move(theme);
}

void PageFiles::serve(const desktop::AppContext& context, const httplib::Request& req,
                      httplib::Response& res) {
  std::string path = req.path == "/" ? "/index.html" : req.path;
  if (path == kServeScript) {
    std::string script = "window.__QB_SERVE__ = true;\n";
    {
      std::lock_guard lk(theme_mu_);
      if (theme_ == "dark" || theme_ == "light")
        script += "window.__QB_SAVED_THEME__ = \"" + theme_ + "\";\n";
    }
    res.set_header("Cache-Control", "no-cache");
    set_plain_content(res, std::move(script), "text/javascript; charset=utf-8");
    return;
  }
  std::shared_ptr<const std::string> body;
  std::string mime = desktop::mime_for_path(path);
  if (dist_) {
    body = dist_file(path);
  } else if (auto a = desktop::serve_asset(context, path); a.status == 200) {
    body = a.body;
    mime = a.mime;
  }
  if (!body) {
    res.status = 404;
    return;
  }
  if (path == "/index.html") {
    // The page learns it runs against this host before any of its own scripts.
    std::string page = *body;
    auto at = page.find("<script");
    std::string tag = std::string("<script src=\"") + kServeScript + "\"></script>";
    if (at == std::string::npos)
      page += tag;
    else
      page.insert(at, tag);
    body = std::make_shared<const std::string>(std::move(page));
  }
  res.set_header("Cache-Control", "no-cache");
  // Left to the library, a compressible body is compressed again for every request, at the
  // highest quality: seconds of CPU for the main script on a busy machine, on every page load.
  // A file's compressed copy is made once and kept (a page's files never change while it runs).
  if (compressible(mime) && body->size() >= 1024 &&
      req.get_header_value("Accept-Encoding").find("br") != std::string::npos) {
    if (auto copy = packed(path, *body)) {
      res.set_header("Content-Encoding", "br");
      res.set_header("Vary", "Accept-Encoding");
      set_plain_content(res, copy, mime);
      return;
    }
  }
  set_plain_content(res, body, mime);
}

std::shared_ptr<const std::string> PageFiles::packed(const std::string& path,
                                                     const std::string& body) {
  std::lock_guard lk(packed_mu_);
  if (auto it = packed_.find(path); it != packed_.end()) return it->second;
  std::string out(BrotliEncoderMaxCompressedSize(body.size()), '\0');
  std::size_t size = out.size();
  // The fastest quality: the copy is made while a page waits, by each host that starts, and it
  // only crosses loopback, where its size hardly matters.
  if (out.empty() ||
      !BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                             reinterpret_cast<const std::uint8_t*>(body.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return nullptr;
  }
  out.resize(size);
  return packed_[path] = std::make_shared<const std::string>(std::move(out));
}

}  // namespace qb::httphost
