#pragma once
// Start-up: the plug-ins, the managed states and the hooks, handed to a face to run.
#include <functional>
#include <memory>
#include <span>

#include "desktop/builder.hpp"
#include "desktop/context.hpp"
#include "desktop/face.hpp"
#include "platform/port_owner.hpp"
#include "platform/secrets.hpp"

namespace qb::app {

// Start-up without the loop: the environment overlay, the plug-ins in order (single
// instance first), the managed states, the command handler and hooks, and the application
// context. A context that cannot be built ends the process. The secret keys of the settings
// live in `secrets` (the user's keyring unless a test hands another). The owners of loopback
// listeners are read from `tables` (this machine's unless a test host names stand-ins).
desktop::AppSpec assemble(desktop::Face& face, std::span<const desktop::Asset> assets,
                          std::shared_ptr<platform::SecretStore> secrets = nullptr,
                          const platform::ListenerTables& tables = {});

// The whole start-up, then the face's loop.
int run(desktop::Face& face, std::span<const desktop::Asset> assets,
        const platform::ListenerTables& tables = {});

}  // namespace qb::app
