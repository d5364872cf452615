#pragma once
// A face runs the assembled back end: the desktop window, or the headless HTTP host.
#include <functional>
#include <memory>

#include "desktop/builder.hpp"
#include "desktop/single_instance.hpp"

namespace qb::desktop {

class Face {
 public:
  virtual ~Face() = default;
  virtual std::unique_ptr<Plugin> single_instance_plugin(
      std::function<void(const AppHandle&, const Forwarded&)> on_second) = 0;
  virtual std::unique_ptr<Plugin> dialog_plugin() = 0;
  // Runs the assembled application; returns only when its loop ends.
  virtual int run(AppSpec spec) = 0;
};

}  // namespace qb::desktop
