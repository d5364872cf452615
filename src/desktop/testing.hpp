#pragma once
// Stand-ins for tests: a host that runs main-thread work inline and records events and
// exits, and a face for the start-up.
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "desktop/app_handle.hpp"
#include "desktop/face.hpp"

namespace qb::desktop {

class FakeHost : public Host {
 public:
  void post_main(std::function<void()> fn) override { fn(); }
  void deliver_event(std::string_view name, const Json& payload) override {
    std::lock_guard lk(mu_);
    events_.emplace_back(std::string(name), payload);
  }
  WindowPort* window(std::string_view label) override {
    return main_window && label == "main" ? main_window : nullptr;
  }
  TrayPort* tray(std::string_view id) override {
    return main_tray && id == "main" ? main_tray : nullptr;
  }
  std::expected<TrayPort*, std::string> create_tray(TrayDef def) override {
    last_tray = std::move(def);
    if (!main_tray) return std::unexpected("no tray in this test");
    (void)main_tray->set_menu(last_tray.menu);
    return main_tray;
  }
  void exit(int code) override {
    std::lock_guard lk(mu_);
    exit_codes_.push_back(code);
  }
  [[noreturn]] void restart() override { std::abort(); }

  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<int> exit_codes() const {
    std::lock_guard lk(mu_);
    return exit_codes_;
  }

  WindowPort* main_window = nullptr;
  TrayPort* main_tray = nullptr;
  TrayDef last_tray;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<int> exit_codes_;
};

// A handle over a fresh core whose face is host (which must outlive the handle's use).
inline AppHandle make_test_app(FakeHost& host) {
  auto core = std::make_shared<AppCore>();
  core->host = &host;
  return AppHandle(core);
}

// A plug-in with a name and nothing else.
class NamedPlugin : public Plugin {
 public:
  explicit NamedPlugin(std::string n) : n_(std::move(n)) {}
  std::string name() const override { return n_; }

 private:
  std::string n_;
};

// A face for tests of the start-up: nothing to show, main-thread work inline, and a start-up
// that fails comes back with its text instead of ending the process.
class FakeFace : public Face {
 public:
  std::unique_ptr<Plugin> single_instance_plugin(
      std::function<void(const AppHandle&, const Forwarded&)>) override {
    return std::make_unique<NamedPlugin>("single-instance");
  }
  std::unique_ptr<Plugin> dialog_plugin() override {
    return std::make_unique<NamedPlugin>("dialog");
  }
  void post_main(std::function<void()> fn) override { fn(); }
  void deliver_event(std::string_view, const Json&) override {}
  WindowPort* window(std::string_view) override { return nullptr; }
  TrayPort* tray(std::string_view) override { return nullptr; }
  std::expected<TrayPort*, std::string> create_tray(TrayDef) override {
    return std::unexpected("no tray in this test");
  }
  void exit(int) override {}
  [[noreturn]] void restart() override { std::abort(); }

  std::string failure;  // the text of a start-up that failed

 protected:
  Status open() override { return {}; }
  int loop() override { return 0; }
  int start_failed(const std::string& why) override {
    failure = why;
    return 1;
  }
};

}  // namespace qb::desktop
