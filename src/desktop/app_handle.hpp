#pragma once
// The application handle: cheap to copy, usable from any thread. It reaches the managed
// states, the event broadcast, the main thread and the windows of whichever face runs the
// back end (the desktop window or the headless HTTP host).
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/events.hpp"
#include "common/json.hpp"
#include "desktop/context.hpp"
#include "desktop/ports.hpp"
#include "desktop/states.hpp"

namespace qb::desktop {

// What the running face provides to the core: every desktop::Face is one, and tests have a
// stand-in.
class Host {
 public:
  virtual ~Host() = default;
  // Runs fn on the face's main thread, in order.
  virtual void post_main(std::function<void()> fn) = 0;
  // Broadcasts an event to every window; failures are ignored. Any thread.
  virtual void deliver_event(std::string_view name, const Json& payload) = 0;
  // Main thread only; null when there is no such window or tray icon.
  virtual WindowPort* window(std::string_view label) = 0;
  virtual TrayPort* tray(std::string_view id) = 0;
  // Builds a tray icon with the context's default icon (main thread).
  virtual std::expected<TrayPort*, std::string> create_tray(TrayDef def) = 0;
  // Ends the process after the plug-ins' clean-up; does not return when called on the main
  // thread, posts there otherwise.
  virtual void exit(int code) = 0;
  [[noreturn]] virtual void restart() = 0;
};

struct AppCore {
  StateRegistry states;
  AppContext context;
  Host* host = nullptr;  // set once the face starts; outlives every handle
  std::filesystem::path resource_dir;
  // cleanup_plugins has run (it runs once, whichever thread ends the application first).
  std::atomic<bool> plugins_cleaned{false};
};

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  template <class T>
  T& state() const {
    return core_->states.get<T>();
  }
  template <class T>
  T* try_state() const {
    return core_->states.try_get<T>();
  }

  void emit(std::string_view event, const Json& payload) const {
    if (core_ && core_->host) core_->host->deliver_event(event, payload);
  }
  // The sink handed to modules below app/: events go to whichever face runs.
  EventSink event_sink() const {
    return [core = core_](std::string_view event, Json payload) {
      if (core && core->host) core->host->deliver_event(event, payload);
    };
  }
  void run_on_main(std::function<void()> fn) const { core_->host->post_main(std::move(fn)); }
  WindowPort* window(std::string_view label) const {
    return core_->host ? core_->host->window(label) : nullptr;
  }
  TrayPort* tray_by_id(std::string_view id) const {
    return core_->host ? core_->host->tray(id) : nullptr;
  }
  std::expected<TrayPort*, std::string> create_tray(TrayDef def) const {
    return core_->host->create_tray(std::move(def));
  }
  void exit(int code) const { core_->host->exit(code); }
  [[noreturn]] void restart() const {
    core_->host->restart();
    std::abort();  // a host's restart never returns
  }
  const AppContext& context() const { return core_->context; }
  const std::filesystem::path& resource_dir() const { return core_->resource_dir; }
  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  std::shared_ptr<AppCore> core_;
};

}  // namespace qb::desktop
