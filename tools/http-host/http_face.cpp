// The headless face's steps of the start-up (the token, the routes, the listening socket, its
// own main thread), its loop, and the back end's view of it: events, window, tray, exit.
#include "http_face.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/timings.hpp"
#include "connection.hpp"
#include "ports.hpp"
#include "routes.hpp"

namespace qb::httphost {
namespace {

using desktop::AppHandle;
using desktop::Status;

class HttpFace final : public HttpFaceHandle {
 public:
  explicit HttpFace(Options o)
      : opts_(std::move(o)), streams_(opts_.max_event_streams), routes_(opts_, spec(), streams_) {}

  std::unique_ptr<desktop::Plugin> single_instance_plugin(
      std::function<void(const AppHandle&, const desktop::Forwarded&)>) override {
    // Any number of hosts may run beside the desktop program.
    return std::make_unique<NamedPlugin>("single-instance");
  }
  std::unique_ptr<desktop::Plugin> dialog_plugin() override {
    return std::make_unique<NamedPlugin>("dialog");
  }
  // An entry would start this host bare, without its port and token, under the desktop
  // program's name.
  bool launches_at_login() const override { return false; }
  void set_saved_theme(std::string theme) override { routes_.set_saved_theme(std::move(theme)); }

  void stop() override {
    stopping_ = true;
    streams_.close_all();
    if (server_) server_->stop();
  }

  void post_main(std::function<void()> fn) override {
    {
      std::lock_guard lk(main_mu_);
      main_q_.push_back(std::move(fn));
    }
    main_cv_.notify_one();
  }
  void deliver_event(std::string_view name, const Json& payload) override {
    streams_.deliver(name, payload);
  }
  desktop::WindowPort* window(std::string_view label) override {
    return label == "main" ? &window_ : nullptr;
  }
  desktop::TrayPort* tray(std::string_view id) override {
    std::lock_guard lk(tray_mu_);
    auto it = trays_.find(std::string(id));
    return it == trays_.end() ? nullptr : it->second.get();
  }
  std::expected<desktop::TrayPort*, std::string> create_tray(desktop::TrayDef def) override {
    auto t = std::make_unique<HeadlessTray>(def.id);
    (void)t->set_menu(def.menu);
    std::lock_guard lk(tray_mu_);
    auto* out = t.get();
    trays_[def.id] = std::move(t);
    return out;
  }
  void exit(int code) override { end_process(code); }
  // No restart without a window: the host just ends.
  [[noreturn]] void restart() override { end_process(0); }

 protected:
  Status prepare() override;
  // Resources (engine/install.sh) sit beside the program, as for the desktop binary, unless
  // the caller named a folder (the option, or the assembled spec as tests do).
  std::filesystem::path resource_dir() override {
    if (opts_.resources) return *opts_.resources;
    if (!spec().core->resource_dir.empty()) return spec().core->resource_dir;
    return Face::resource_dir();
  }
  Status open() override;
  Status on_main(const std::function<Status()>& fn) override {
    std::promise<Status> ready;
    post_main([&] { ready.set_value(fn()); });
    return ready.get_future().get();
  }
  int loop() override;
  // A host run on a test's thread comes back with the failure.
  int start_failed(const std::string& why) override {
    desktop::print_error(why);
    main_thread_ = {};
    return 1;
  }

 private:
  Options opts_;
  std::atomic<bool> stopping_{false};
  EventStreams streams_;
  Routes routes_;
  std::unique_ptr<HostServer> server_;
  int bound_port_ = 0;

  // The face's main thread: run_on_main work, in order.
  std::mutex main_mu_;
  std::condition_variable_any main_cv_;
  std::deque<std::function<void()>> main_q_;
  std::jthread main_thread_;

  std::mutex tray_mu_;
  std::map<std::string, std::unique_ptr<HeadlessTray>> trays_;
  HeadlessWindow window_;
};

Status HttpFace::prepare() {
  if (!valid_token(opts_.token))
    return std::unexpected("quillberg-http-host needs a token of printable characters");
  server_ =
      std::make_unique<HostServer>(timings(), stopping_, opts_.max_unauthenticated, opts_.max_body);
  routes_.install(*server_);
  return {};
}

Status HttpFace::open() {
  HostServer& server = *server_;
  bound_port_ = opts_.port == 0 ? server.bind_to_any_port(opts_.host) : opts_.port;
  if (opts_.port != 0 && !server.bind_to_port(opts_.host, opts_.port)) bound_port_ = -1;
  if (bound_port_ <= 0)
    return std::unexpected(fmt::format("failed to listen on {}:{}", opts_.host, opts_.port));
  routes_.set_port(bound_port_);
  // The library listens with a backlog of 5: bursts of clients were refused or retried.
  (void)server.widen_backlog();
  main_thread_ = std::jthread([this](std::stop_token st) {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(main_mu_);
        if (!main_cv_.wait(lk, st, [&] { return !main_q_.empty(); })) return;
        fn = std::move(main_q_.front());
        main_q_.pop_front();
      }
      fn();
    }
  });
  return {};
}

int HttpFace::loop() {
  if (opts_.on_listening) {
    opts_.on_listening(bound_port_);
  } else {
    // A generated token is told once, in the page's address; a given one is never printed.
    std::printf("listening on http://%s:%d/%s\n", opts_.host.c_str(), bound_port_,
                opts_.print_token ? ("?token=" + opts_.token).c_str() : "");
    std::fflush(stdout);
  }
  if (!stopping_) server_->listen_after_bind();
  streams_.close_all();
  main_thread_ = {};  // asks the thread to stop and waits for it
  return 0;
}

}  // namespace

std::unique_ptr<HttpFaceHandle> make_http_face(Options opts) {
  return std::make_unique<HttpFace>(std::move(opts));
}

}  // namespace qb::httphost
