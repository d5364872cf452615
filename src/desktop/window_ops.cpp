// The window operations the page may call on its own window, the same in every face.
#include <optional>

#include "desktop/builder.hpp"

namespace qb::desktop {
namespace {

// The calling window; a face without one (or a page on a second window) finds none.
std::expected<WindowPort*, Error> main_window(const AppHandle& app) {
  WindowPort* w = app.window("main");
  if (!w) return std::unexpected(Error(ErrorKind::NotFound, "window not found"));
  return w;
}

template <Status (WindowPort::*Op)()>
std::expected<void, Error> on_window(const AppHandle& app) {
  auto w = main_window(app);
  if (!w) return std::unexpected(w.error());
  auto s = ((*w)->*Op)();
  if (!s) return std::unexpected(Error(std::move(s.error())));
  return {};
}

std::expected<bool, Error> is_maximized(const AppHandle& app) {
  auto w = main_window(app);
  if (!w) return std::unexpected(w.error());
  return (*w)->is_maximized();
}

// The zoom factor, with the text the page has always been shown for anything else.
struct ZoomValue {
  using value_type = double;
  std::expected<double, std::string> read(const Args& a) const {
    auto v = a.lookup("value", false);
    if (!v || !*v || !(*v)->is_number()) {
      return std::unexpected(
          "invalid args `value` for command `set_webview_zoom`: expected a number");
    }
    return (*v)->get<double>();
  }
};

std::expected<void, Error> set_zoom(const AppHandle& app, double factor) {
  auto w = main_window(app);
  if (!w) return std::unexpected(w.error());
  auto s = (*w)->set_zoom(factor);
  if (!s) return std::unexpected(Error(std::move(s.error())));
  return {};
}

const std::vector<PluginOp>& window_table() {
  static const std::vector<PluginOp> t = {
      plugin_op("close", "plugin:window|close", on_window<&WindowPort::request_close>),
      plugin_op("minimize", "plugin:window|minimize", on_window<&WindowPort::minimize>),
      plugin_op("toggle_maximize", "plugin:window|toggle_maximize",
                on_window<&WindowPort::toggle_maximize>),
      plugin_op("internal_toggle_maximize", "plugin:window|internal_toggle_maximize",
                on_window<&WindowPort::toggle_maximize>),
      plugin_op("is_maximized", "plugin:window|is_maximized", is_maximized),
      plugin_op("start_dragging", "plugin:window|start_dragging",
                on_window<&WindowPort::start_dragging>),
  };
  return t;
}

const std::vector<PluginOp>& webview_table() {
  static const std::vector<PluginOp> t = {
      plugin_op("set_webview_zoom", "plugin:webview|set_webview_zoom", set_zoom, ZoomValue{}),
  };
  return t;
}

}  // namespace

std::span<const PluginOp> window_ops(std::string_view group) {
  if (group == "window") return window_table();
  if (group == "webview") return webview_table();
  return {};
}

}  // namespace qb::desktop
