#pragma once
// The user's base folders, recomputed from the environment at every call.
#include <filesystem>

namespace qb::platform {

// HOME when set, non-empty and valid UTF-8; else the passwd entry's home; else "/".
std::filesystem::path user_home_dir();
// XDG base directories: the variable when set, non-empty and valid UTF-8 (taken untrimmed,
// a relative value included), else the default under the home folder (~/.local/share,
// ~/.config, ~/.cache). The one rule for each folder.
std::filesystem::path xdg_data_home();
std::filesystem::path xdg_config_home();
std::filesystem::path xdg_cache_home();

}  // namespace qb::platform
