#pragma once
#include <string>
#include <string_view>

namespace qb::desktop {

// The page-side half of the bridge: the initialisation script that defines
// window.__QB_IPC__ in the top frame. The key is known only to this script.
std::string bridge_shim_script(std::string_view key);

}  // namespace qb::desktop
