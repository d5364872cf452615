// The real bridge without WebKit: the page's posted messages come as lines on standard
// input, the batches the page would receive go out as lines on standard output. The real
// wire codec, permission check and dispatcher answer them. The page-side test loads the
// real shim against this program.
//   qb-bridge-harness --print-shim    the initialisation script, then exit
//   qb-bridge-harness                 serve; the first output line is the key
// Two extra commands exist only here: harness_emit {name, payload} broadcasts an event,
// harness_channel {onEvent, count} sends count numbered messages on the channel.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "app/run.hpp"
#include "desktop/bridge.hpp"
#include "desktop/bridge_shim.hpp"
#include "desktop/endpoint.hpp"

namespace {

using namespace qb;

struct Named : desktop::Plugin {
  explicit Named(std::string n) : n_(std::move(n)) {}
  std::string name() const override { return n_; }
  std::string n_;
};

// A window that only says yes, so the page's window operations answer as on the desktop.
struct HarnessWindow : desktop::WindowPort {
  std::string label() const override { return "main"; }
  desktop::Status show() override { return {}; }
  desktop::Status hide() override { return {}; }
  desktop::Status unminimize() override { return {}; }
  desktop::Status set_focus() override { return {}; }
  desktop::Status minimize() override { return {}; }
  desktop::Status toggle_maximize() override { return {}; }
  bool is_maximized() const override { return false; }
  desktop::Status start_dragging() override { return {}; }
  desktop::Status request_close() override { return {}; }
  desktop::Status set_zoom(double) override { return {}; }
};

class HarnessFace final : public desktop::Face {
 public:
  explicit HarnessFace(std::string key) : key_(std::move(key)) {}

  std::unique_ptr<desktop::Plugin> single_instance_plugin(
      std::function<void(const desktop::AppHandle&, const desktop::Forwarded&)>) override {
    return std::make_unique<Named>("single-instance");
  }
  std::unique_ptr<desktop::Plugin> dialog_plugin() override {
    return std::make_unique<Named>("dialog");
  }

  void post_main(std::function<void()> fn) override { fn(); }
  void deliver_event(std::string_view name, const Json& payload) override {
    if (endpoint_) endpoint_->event(name, payload);
  }
  desktop::WindowPort* window(std::string_view label) override {
    return label == "main" ? &window_ : nullptr;
  }
  desktop::TrayPort* tray(std::string_view) override { return nullptr; }
  std::expected<desktop::TrayPort*, std::string> create_tray(desktop::TrayDef) override {
    return std::unexpected("no tray here");
  }
  void exit(int code) override { ::_exit(code); }
  [[noreturn]] void restart() override { ::_exit(0); }

 protected:
  desktop::Status prepare() override {
    auto real = spec().invoke_handler;
    spec().invoke_handler = [real](desktop::CommandMessage& m, const desktop::AppHandle& app) {
      const Json* args = std::get_if<Json>(&m.payload);
      if (m.name == "harness_emit" && args) {
        app.emit(args->value("name", std::string()), args->value("payload", Json()));
        m.responder.resolve(nullptr);
        return true;
      }
      if (m.name == "harness_channel" && args && args->contains("onEvent") && m.channels) {
        auto id = (*args)["onEvent"].value("$qbChannel", std::uint64_t{0});
        auto ch = m.channels(id);
        for (int i = 0; i < args->value("count", 0); ++i) ch.send(Json{{"n", i}});
        m.responder.resolve(nullptr);
        return true;
      }
      return real(m, app);
    };
    return {};
  }
  desktop::Status open() override {
    std::cout << key_ << std::endl;
    endpoint_.emplace(spec(), key_, [this] { flush(); });
    return {};
  }
  int loop() override {
    const std::string page = spec().core->context.origin() + "/index.html";
    std::string line;
    while (std::getline(std::cin, line)) endpoint_->on_message(line, page);
    return 0;
  }

 private:
  void flush() {
    std::string batch = endpoint_->drain();
    if (batch.empty()) return;
    std::lock_guard lk(out_mu_);
    std::cout << batch << std::endl;
  }
  std::string key_;
  std::optional<desktop::BridgeEndpoint> endpoint_;
  HarnessWindow window_;
  std::mutex out_mu_;
};

}  // namespace

int main(int argc, char** argv) {
  // A fixed key keeps the printed shim and the served key the same across two runs.
  const std::string key = "5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e";
  if (argc > 1 && std::string(argv[1]) == "--print-shim") {
    std::cout << desktop::bridge_shim_script(key);
    return 0;
  }
  HarnessFace face(key);
  auto spec = app::assemble(face, {});
  spec.setup = nullptr;  // no tray and no daemon launch here
  return face.run(std::move(spec));
}
