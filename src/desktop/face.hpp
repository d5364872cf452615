#pragma once
// A face runs the assembled back end: the desktop window, or the headless HTTP host.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/builder.hpp"
#include "desktop/single_instance.hpp"

namespace qb::desktop {

// The proxy the web view's own requests take (fonts, the loopback engine): the back end's.
struct NetworkProxy {
  bool use_proxy = false;
  std::string url;
  std::vector<std::string> ignore_hosts;
};

// What a face adds to the start-up they all share.
struct StartHooks {
  // After the plug-ins: the face shows itself (display and window, or a listening socket).
  // Its error is the whole text the face reports.
  std::function<Status()> open;
  // Runs fn on the face's main thread and answers its result; empty when the caller is on
  // that thread already.
  std::function<Status(const std::function<Status()>& fn)> on_main;
};

// The start-up every face runs, in this order: the face becomes the application's host
// with its resource folder; the plug-ins start in registration order (a second launch ends
// in the single-instance one, before anything is shown); the face opens; the set-up hook
// runs on the face's main thread. The error is the text to report before the process ends:
// "error while running application: {}" for a plug-in, "Failed to setup app: {}" for the
// hook. The face's loop runs after it.
Status start_app(AppSpec& spec, Host& host, std::filesystem::path resource_dir,
                 const StartHooks& hooks);

class Face {
 public:
  virtual ~Face() = default;
  virtual std::unique_ptr<Plugin> single_instance_plugin(
      std::function<void(const AppHandle&, const Forwarded&)> on_second) = 0;
  virtual std::unique_ptr<Plugin> dialog_plugin() = 0;
  // Runs the assembled application; returns only when its loop ends.
  virtual int run(AppSpec spec) = 0;
  // May come from any thread, and before the window exists; a face without a web view has
  // nothing to apply it to.
  virtual void set_network_proxy(NetworkProxy) {}
  // Whether the running program may be written into the login autostart entry: a face
  // that needs arguments (or is not the desktop program) must not be started without them.
  virtual bool launches_at_login() const { return true; }
};

}  // namespace qb::desktop
