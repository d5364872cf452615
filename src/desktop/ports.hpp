#pragma once
// The narrow interfaces the framework's core talks to. GTK adapters implement them in the
// desktop binary; the headless host and the tests provide their own.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::desktop {

using Status = std::expected<void, std::string>;

class WindowPort {
 public:
  virtual ~WindowPort() = default;
  virtual std::string label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status minimize() = 0;
  virtual Status toggle_maximize() = 0;
  virtual bool is_maximized() const = 0;
  virtual Status start_dragging() = 0;
  // Asks the window to close; the window-event hook decides (it hides instead).
  virtual Status request_close() = 0;
  virtual Status set_zoom(double factor) = 0;
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayDef {
  std::string id;
  std::string tooltip;
  std::vector<MenuItem> menu;
  // Menu choices by item id, and icon clicks (true for a left-button release).
  std::function<void(const std::string& item)> on_menu;
  std::function<void(bool left_up)> on_click;
};

class TrayPort {
 public:
  virtual ~TrayPort() = default;
  virtual std::string id() const = 0;
  virtual Status set_menu(const std::vector<MenuItem>& items) = 0;
};

}  // namespace qb::desktop
