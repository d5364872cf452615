#pragma once
// A face runs the assembled back end: the desktop window, or the headless HTTP host.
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
};

}  // namespace qb::desktop
