#pragma once
// Where the per-user documents live. Nothing is cached and nothing is created here.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace qb::config {

// HOME, else the passwd entry, else "/".
std::filesystem::path home_dir();
// $XDG_CONFIG_HOME/quillberg (set, valid UTF-8, non-empty; taken untrimmed), else
// home_dir()/.config/quillberg.
std::filesystem::path config_dir();
std::filesystem::path settings_path();  // config_dir()/desktop.json
std::filesystem::path usage_path();     // config_dir()/usage.json
// config_dir()/sessions/<name>.json; a name is 1-128 bytes of [A-Za-z0-9_-], otherwise
// "invalid session name: \"...\"" of kind InvalidArgs (the caller's argument is at fault).
std::expected<std::filesystem::path, Error> session_path(std::string_view name);

// Path as text for messages and answers (invalid UTF-8 replaced by U+FFFD).
std::string display_path(const std::filesystem::path& p);

}  // namespace qb::config
