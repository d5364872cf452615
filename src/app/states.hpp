#pragma once
// The managed states of the areas, in the order start-up creates them.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apps/agents.hpp"
#include "common/json.hpp"
#include "convert/convert.hpp"
#include "desktop/states.hpp"
#include "download/downloads.hpp"
#include "engine_install/installer.hpp"
#include "hardware/hardware.hpp"
#include "platform/secrets.hpp"
#include "updater/updater.hpp"

namespace qb::app {

// The credential store behind the secret keys of desktop.json, managed as
// platform::SecretStore (assemble: the user's keyring; tests manage a memory store). Where
// none is managed, the user's keyring.
inline std::shared_ptr<platform::SecretStore> secrets_of(const desktop::StateRegistry& states) {
  auto s = states.try_share<platform::SecretStore>();
  return s ? s : platform::make_libsecret_store();
}

// The installable update found by the last update check.
using PendingUpdate = updater::PendingUpdate;

// The hardware snapshot's reader and NVIDIA library (two locks, in that order).
using HwState = hardware::HwState;

// Running downloads by model id.
using DownloadState = download::DownloadState;

// Running conversions by model id; shared with their worker threads, which outlive a command.
struct ConvertState {
  std::shared_ptr<convert::ConvertJobs> jobs = std::make_shared<convert::ConvertJobs>();
};

// The engine installer's run, one at a time.
using InstallState = engine_install::InstallState;

// The companion tools' consoles and their tracked runs, which outlive every command
// (new_agent_apps in setup.hpp).
using AgentApps = apps::AgentApps;

}  // namespace qb::app
