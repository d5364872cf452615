#include "app/diagnostic_targets.hpp"

#include "config/settings_keys.hpp"
#include "download/hub_client.hpp"
#include "platform/env.hpp"

namespace qb::app {
namespace {

// Stand-ins until the engine installer and the updater provide their URLs.
constexpr std::string_view kEngineReleaseBase = "https://downloads.quillberg.app/engine";
constexpr std::string_view kUpdateBase = "https://downloads.quillberg.app/update";

}  // namespace

net::DiagnosticTargets diagnostic_targets() {
  net::DiagnosticTargets t;
  // Merge: replace the next two statements with
  //   engine_install::engine_manifest_url() and updater::current_update_manifest_url().
  t.engine = std::string(platform::env_get("QUILLBERG_ENGINE_RELEASE_BASE")
                             .value_or(std::string(kEngineReleaseBase))) +
             "/engine-linux_x86_64.json";
  t.update = platform::env_get("QUILLBERG_UPDATE_BASE").value_or(std::string(kUpdateBase)) +
             (config::settings_release_channel() == "beta" ? "/beta.json" : "/stable.json");
  t.models = config::settings_hf_endpoint().value_or(std::string(download::kDefaultHubEndpoint));
  return t;
}

}  // namespace qb::app
