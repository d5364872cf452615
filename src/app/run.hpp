#pragma once
// Start-up: the plug-ins, the managed states and the hooks, handed to a face to run.
#include <functional>
#include <memory>
#include <span>

#include "desktop/builder.hpp"
#include "desktop/context.hpp"
#include "desktop/face.hpp"

namespace qb::app {

// Steps 1-7 of start-up: everything but running. Fatal failures end the process.
desktop::AppSpec assemble(desktop::Face& face, std::span<const desktop::Asset> assets);

// The whole start-up, then the face's loop.
int run(desktop::Face& face, std::span<const desktop::Asset> assets);

}  // namespace qb::app
