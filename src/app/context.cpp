#include "app/context.hpp"

#include <array>
#include <cmath>

#include "common/version.hpp"
#include "updater/build_config.hpp"

namespace qb::app {
namespace {

// The icon is drawn once from geometry: a ring with a tail on a dark rounded square.
std::array<std::uint8_t, 32 * 32 * 4> draw_icon() {
  std::array<std::uint8_t, 32 * 32 * 4> px{};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      std::uint8_t* p = &px[(y * 32 + x) * 4];
      double cx = x + 0.5 - 16, cy = y + 0.5 - 16;
      // rounded square, corner radius 7
      double qx = std::max(std::abs(cx) - 9.0, 0.0), qy = std::max(std::abs(cy) - 9.0, 0.0);
      bool inside = std::hypot(qx, qy) <= 7.0;
      if (!inside) continue;
      double r = std::hypot(cx, cy + 1);
      bool ring = r >= 6.0 && r <= 9.5;
      bool tail = cx > 2 && cy > 3 && std::abs((cx - 2) - (cy - 3)) < 2.2 && cx < 12;
      if (ring || tail) {
        p[0] = 0x7c;
        p[1] = 0xd4;
        p[2] = 0xfd;
        p[3] = 0xff;
      } else {
        p[0] = 0x1b;
        p[1] = 0x21;
        p[2] = 0x2c;
        p[3] = 0xff;
      }
    }
  }
  return px;
}

}  // namespace

std::span<const std::uint8_t> default_icon_rgba() {
  static const auto icon = draw_icon();
  return icon;
}

std::string window_background(const std::optional<std::string>& theme) {
  // The page's own "--bg" tokens (ui/src/theme/theme.css); dark is its default mode.
  return theme && *theme == "light" ? "#f5f7fa" : "#14171c";
}

desktop::AppContext build_app_context(std::span<const desktop::Asset> assets) {
  desktop::AppContext c;
  c.product_name = "Quillberg Desktop";
  c.version = std::string(kAppVersion);
  c.identifier = kAppId;
  c.program_name = kProgName;
  c.description = "Quillberg Desktop — local LLM runtime control panel";
  c.scheme = "quillberg";
  c.dev_url = "http://localhost:1420";

  desktop::WindowDef w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Quillberg Desktop";
  w.width = 1440;
  w.height = 900;
  w.min_width = 960;
  w.min_height = 640;
  w.decorations = false;
  w.shadow = true;
  w.drag_drop_enabled = true;
  w.zoom_hotkeys_enabled = false;
  w.incognito = false;
  c.windows.push_back(w);

  c.default_icon = desktop::Icon{32, 32, default_icon_rgba()};
  c.assets = assets;
  // The framework operations the page uses; every other one is refused.
  c.permissions = {
      "plugin:window|close",
      "plugin:window|minimize",
      "plugin:window|toggle_maximize",
      "plugin:window|internal_toggle_maximize",
      "plugin:window|is_maximized",
      "plugin:window|start_dragging",
      "plugin:webview|set_webview_zoom",
      "plugin:opener|open_url",
      "plugin:autostart|enable",
      "plugin:autostart|disable",
      "plugin:autostart|is_enabled",
      "plugin:dialog|open",
      "plugin:dialog|save",
      "plugin:dialog|message",
  };
  c.opener_hosts = {"huggingface.co", "quillberg.dev"};
  c.updater.endpoints = {std::string(updater::kDefaultUpdateBase) + "/stable.json"};
  // The release key is a build setting; a build without one refuses to install updates.
  c.updater.pubkey = std::string(updater::kBuildPubkey);
  c.updater.install_mode = "passive";
  return c;
}

}  // namespace qb::app
