/*
 * Builds a small asset table in memory, with bodies compressed by Brotli, and asks serve_asset for
 * paths that should hit or miss it. A hit must give back the original text with its type, and a
 * miss must give 404 with no body. mime_for_path is checked on its own.
 */
#include "desktop/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace qb::desktop {
namespace {

// n goes in as the room in the buffer and comes back as the size written, so the resize cuts off
// the unused tail.
std::vector<std::uint8_t> compress(const std::string& s) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                    reinterpret_cast<const uint8_t*>(s.data()), &n, out.data()));
  out.resize(n);
  return out;
}

// Initialisers run in declaration order, so the texts must stand before their compressed forms,
// and both before the constructor body that lists them. The object keeps the buffers alive next to
// the context that serves them.
struct Table {
  std::string index = "<!doctype html><title>t</title>";
  std::string js = std::string(5000, 'x') + "console.log(1)";
  std::vector<std::uint8_t> index_br = compress(index), js_br = compress(js);
  std::vector<std::uint8_t> broken = {1, 2, 3};
  std::vector<Asset> assets;
  AppContext ctx;
  Table() {
    assets.push_back({"/index.html", "", index_br, index.size()});
    assets.push_back({"/assets/app-1a2b.js", "", js_br, js.size()});
    assets.push_back({"/assets/broken.css", "", broken, 10});
    ctx.assets = assets;
  }
};

TEST(Assets, ServesTableEntriesDecompressed) {
  Table t;
  // The query and the fragment are dropped before the lookup, and "/" stands for the index page.
  for (const char* p : {"/", "/index.html", "/index.html?x=1", "/index.html#top"}) {
    auto r = serve_asset(t.ctx, p);
    ASSERT_EQ(r.status, 200) << p;
    EXPECT_EQ(*r.body, t.index);
    EXPECT_EQ(r.mime, "text/html; charset=utf-8");
  }
  auto js = serve_asset(t.ctx, "/assets/app-1a2b.js");
  ASSERT_EQ(js.status, 200);
  EXPECT_EQ(*js.body, t.js);
  EXPECT_EQ(js.mime, "text/javascript; charset=utf-8");
}

TEST(Assets, MissesNeverReachTheFileSystem) {
  Table t;
  // Paths are matched as written: "/assets/../index.html" is not folded into the index page, and
  // "index.html" lacks its slash. broken.css is in the table, but its bytes do not decompress,
  // which is answered like a miss.
  for (const char* p : {"/assets/none.js", "/../etc/passwd", "/assets/../index.html", "/etc/passwd",
                        "index.html", "/assets/broken.css"}) {
    auto r = serve_asset(t.ctx, p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_FALSE(r.body) << p;
  }
}

TEST(Assets, MimeTypes) {
  struct {
    const char* path;
    const char* mime;
  } cases[] = {{"/a.css", "text/css; charset=utf-8"},
               {"/a.woff2", "font/woff2"},
               {"/a.svg", "image/svg+xml"},
               {"/a.wasm", "application/wasm"},
               {"/a.json", "application/json"},
               {"/a", "application/octet-stream"},
               {"/dir.d/file", "application/octet-stream"},
               {"/x.unknown", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(mime_for_path(c.path), c.mime) << c.path;
}

}  // namespace
}  // namespace qb::desktop
