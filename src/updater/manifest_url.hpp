#pragma once
// Where the update manifests are: also used by the network diagnostics.
#include <string>
#include <string_view>

namespace qb::updater {

// "{base}/{file}": base is QUILLBERG_UPDATE_BASE when set (used exactly as given), else the
// maker's endpoint; file is "beta.json" for the channel "beta" exactly, "stable.json" otherwise.
std::string update_manifest_url(std::string_view channel);

// The manifest URL of the releaseChannel setting ("stable" when it is absent).
std::string current_update_manifest_url();

}  // namespace qb::updater
