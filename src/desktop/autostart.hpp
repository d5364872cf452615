#pragma once
// Launch at login: an XDG autostart entry that starts the program with no arguments.
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/ports.hpp"

namespace qb::desktop {

// $XDG_CONFIG_HOME/autostart/<app_id>.desktop (else ~/.config/autostart/...).
std::filesystem::path autostart_entry_path(std::string_view app_id);
// The Exec value: the program path quoted by the desktop-entry rules.
std::string desktop_exec_quote(std::string_view path);

// The program the entry starts: $QUILLBERG_AUTOSTART_PROGRAM when it is an absolute path (a
// launcher that sets up what this session was started with, as ./run.sh's demo names), else
// exe.
std::filesystem::path autostart_program(const std::filesystem::path& exe);

// Writes the entry starting autostart_program(exe).
Status autostart_enable(std::string_view app_id, std::string_view name,
                        const std::filesystem::path& exe);
Status autostart_disable(std::string_view app_id);
bool autostart_is_enabled(std::string_view app_id);

}  // namespace qb::desktop
