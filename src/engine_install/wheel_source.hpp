#pragma once
// Where the engine's wheels are published. The network diagnostics probe the same manifest
// the resolver reads, so both take the location and the platform tag from here.
#include <string>
#include <string_view>

namespace qb::engine_install {

// The wheel platform this build installs; the manifest's `platform` must equal it.
inline constexpr std::string_view kEnginePlatformTag = "linux_x86_64";

// The release download location: QUILLBERG_ENGINE_RELEASE_BASE (non-empty, trailing "/"
// dropped) from the environment overlay, else the maker's beta release.
std::string engine_release_base();

// The engine manifest: engine_release_base() + "/engine-" + kEnginePlatformTag + ".json".
std::string engine_manifest_url();

}  // namespace qb::engine_install
