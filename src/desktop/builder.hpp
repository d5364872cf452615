#pragma once
// Assembling the application: plug-ins in order, managed states, the command handler,
// the set-up hook and the window-event hook. A face (the desktop window or the headless
// HTTP host) then runs what was assembled.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app_handle.hpp"
#include "desktop/call.hpp"
#include "desktop/command.hpp"

namespace qb::desktop {

struct CommandMessage {
  std::string name;
  Payload payload;
  std::string window;  // label of the calling window
  Responder responder;
  ChannelFactory channels;
  std::string duplicate_key;  // a key the message repeated, if any
};

enum class WindowEvent { CloseRequested, Resized, Focused, Unfocused };

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The group name the page uses in "plugin:<group>|<op>".
  virtual std::string name() const = 0;
  // Start-up, in registration order, before any window exists.
  virtual Status init(const AppHandle&) { return {}; }
  virtual std::vector<std::string> init_scripts() const { return {}; }
  // The plug-in's operations, each with the permission that grants it.
  virtual std::span<const PluginOp> ops() const { return {}; }
  // At exit, in reverse registration order.
  virtual void cleanup() {}
};

struct AppSpec {
  std::shared_ptr<AppCore> core = std::make_shared<AppCore>();
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::function<bool(CommandMessage&, const AppHandle&)> invoke_handler;
  std::function<Status(const AppHandle&)> setup;
  std::function<void(WindowPort&, WindowEvent)> window_event;

  AppHandle handle() const { return AppHandle(core); }
};

class Builder {
 public:
  Builder& plugin(std::unique_ptr<Plugin> p) {
    spec_.plugins.push_back(std::move(p));
    return *this;
  }
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    spec_.core->states.manage<T>(std::move(state));
    return *this;
  }
  Builder& invoke_handler(std::function<bool(CommandMessage&, const AppHandle&)> h) {
    spec_.invoke_handler = std::move(h);
    return *this;
  }
  Builder& setup(std::function<Status(const AppHandle&)> s) {
    spec_.setup = std::move(s);
    return *this;
  }
  Builder& on_window_event(std::function<void(WindowPort&, WindowEvent)> h) {
    spec_.window_event = std::move(h);
    return *this;
  }
  AppSpec& spec() { return spec_; }
  AppSpec take() { return std::move(spec_); }

 private:
  AppSpec spec_;
};

// Routes one page call: "plugin:<group>|<op>" to the built-in window operations (groups
// window, webview) or the plug-ins' tables, each behind its permission; anything else to the
// command handler. Unknown names are rejected with "Command {} not found".
void route_call(AppSpec& spec, CommandMessage& msg);

// The built-in window operations every face shares, over Host::window of the calling window.
std::span<const PluginOp> window_ops(std::string_view group);

// Runs every plug-in's clean-up, last registered first (once per application).
void cleanup_plugins(AppSpec& spec);

}  // namespace qb::desktop
