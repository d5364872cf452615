/*
 * Collects the addresses the network diagnostics check: the engine manifest, the update manifest
 * and the model hub.
 */
#include "app/diagnostic_targets.hpp"

#include "config/settings_keys.hpp"
#include "download/hub_client.hpp"
#include "engine_install/wheel_source.hpp"
#include "updater/manifest_url.hpp"

namespace qb::app {

net::DiagnosticTargets diagnostic_targets() {
  net::DiagnosticTargets t;
  t.engine = engine_install::engine_manifest_url();
  t.update = updater::current_update_manifest_url();
  // An endpoint from the settings wins; the default hub is used without one.
  t.models = config::settings_hf_endpoint().value_or(std::string(download::kDefaultHubEndpoint));
  return t;
}

}  // namespace qb::app
