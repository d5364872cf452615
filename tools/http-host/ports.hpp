#pragma once
// The host's side of the desktop ports: a window and a tray without a display, stand-ins for
// the plug-ins that need one, and the event broadcast to the open event streams.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "desktop/builder.hpp"
#include "desktop/ports.hpp"

namespace qb::httphost {

// A tray without a display: it keeps the menu so set_tray_labels works the same.
class HeadlessTray : public desktop::TrayPort {
 public:
  explicit HeadlessTray(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  desktop::Status set_menu(const std::vector<desktop::MenuItem>& items) override {
    items_ = items;
    return {};
  }

 private:
  std::string id_;
  std::vector<desktop::MenuItem> items_;
};

// A window without a display: the window operations answer as on the desktop.
class HeadlessWindow : public desktop::WindowPort {
 public:
  std::string label() const override { return "main"; }
  desktop::Status show() override { return {}; }
  desktop::Status hide() override { return {}; }
  desktop::Status unminimize() override { return {}; }
  desktop::Status set_focus() override { return {}; }
  desktop::Status minimize() override { return {}; }
  desktop::Status toggle_maximize() override {
    maximized_ = !maximized_;
    return {};
  }
  bool is_maximized() const override { return maximized_; }
  desktop::Status start_dragging() override { return {}; }
  desktop::Status request_close() override { return {}; }
  desktop::Status set_zoom(double factor) override {
    if (!(factor > 0)) return std::unexpected("invalid zoom factor");
    return {};
  }

 private:
  std::atomic<bool> maximized_{false};
};

// A plug-in with a name and nothing else: the dialogs and the single-instance lock, which a
// host without a display does not have.
class NamedPlugin : public desktop::Plugin {
 public:
  explicit NamedPlugin(std::string n) : n_(std::move(n)) {}
  std::string name() const override { return n_; }

 private:
  std::string n_;
};

// One open GET /api/events: the frames not yet written.
struct EventStream {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> frames;
  bool closed = false;
};

// The open event streams, each of which gets every event.
class EventStreams {
 public:
  explicit EventStreams(int cap) : cap_(cap) {}
  // A new stream; null past the cap (streams hold a thread each: they are refused, not queued).
  std::shared_ptr<EventStream> open();
  void close(const std::shared_ptr<EventStream>& s);
  // Any thread.
  void deliver(std::string_view name, const Json& payload);
  // Wakes every stream so the server's threads can end.
  void close_all();
  int cap() const { return cap_; }

 private:
  std::mutex mu_;
  std::list<std::shared_ptr<EventStream>> streams_;
  int cap_;
};

}  // namespace qb::httphost
