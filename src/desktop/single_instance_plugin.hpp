#pragma once
#include <functional>
#include <memory>

#include "desktop/builder.hpp"
#include "desktop/single_instance.hpp"

namespace qb::desktop {

// First plug-in of start-up: a second launch forwards its arguments and working folder to
// the running instance and ends with exit code 0, before any window exists. An empty app_id
// is the application context's identifier.
std::unique_ptr<Plugin> single_instance_plugin(
    std::string app_id, std::function<void(const AppHandle&, const Forwarded&)> on_second);

}  // namespace qb::desktop
