#pragma once
// The application context: fixed identity and configuration the framework is built with.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb::desktop {

struct WindowDef {
  std::string label;
  std::string url;  // page path inside the asset scheme
  std::string title;
  int width = 0, height = 0, min_width = 0, min_height = 0;
  bool decorations = true, shadow = true, resizable = true, maximizable = true, minimizable = true,
       closable = true, visible = true, focus = true;
  bool drag_drop_enabled = true, zoom_hotkeys_enabled = false, incognito = false;
  // The window's and the web view's colour before the page paints ("#rrggbb"); empty: the
  // toolkit's own.
  std::string background_color;
};

struct Icon {
  int width = 0, height = 0;
  std::span<const std::uint8_t> rgba;  // width*height*4 bytes
};

struct Asset {
  std::string_view path;  // "/index.html", "/assets/x.js"
  std::string_view mime;
  std::span<const std::uint8_t> brotli;  // compressed bytes
  std::size_t size = 0;                  // decompressed size
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string install_mode;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string program_name;  // the executable's name: process, data folder and tray ids
  std::string description;
  std::string scheme;  // custom URI scheme of the page ("quillberg")
  std::string dev_url;
  std::vector<WindowDef> windows;
  std::optional<Icon> default_icon;
  std::span<const Asset> assets;
  // Framework operations ("plugin:<group>|<op>") the page may call.
  std::vector<std::string> permissions;
  // Exact hosts whose https pages the opener may open.
  std::vector<std::string> opener_hosts;
  UpdaterSettings updater;

  std::string origin() const { return scheme + "://localhost"; }
  const Asset* find_asset(std::string_view path) const;
};

}  // namespace qb::desktop
