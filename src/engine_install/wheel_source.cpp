/*
 * Builds the engine manifest's address from a release base that an environment variable can
 * replace; the variable is looked up on each call, and an empty value leaves the default in place.
 */
#include "engine_install/wheel_source.hpp"

#include <fmt/format.h>

#include "platform/env.hpp"

namespace qb::engine_install {

namespace {
constexpr std::string_view kDefaultReleaseBase =
    "https://github.com/quillberg-ai/quillberg/releases/download/beta";
}

std::string engine_release_base() {
  std::string base(kDefaultReleaseBase);
  if (auto v = platform::env_get("QUILLBERG_ENGINE_RELEASE_BASE"); v && !v->empty()) base = *v;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

std::string engine_manifest_url() {
  return fmt::format("{}/engine-{}.json", engine_release_base(), kEnginePlatformTag);
}

}  // namespace qb::engine_install
