#pragma once
// The plug-ins start-up registers besides the face's own (single instance, dialogs).
#include <filesystem>
#include <memory>
#include <optional>

#include "desktop/builder.hpp"

namespace qb::app {

// One initialisation script telling the page the system's language tags (none here).
std::unique_ptr<desktop::Plugin> system_locale_plugin();
std::unique_ptr<desktop::Plugin> opener_plugin();
// Without a program (a host that cannot be started bare at login), enabling is refused.
std::unique_ptr<desktop::Plugin> autostart_plugin(std::optional<std::filesystem::path> exe);
// Carries the updater settings of the context; its operations come with the updater.
std::unique_ptr<desktop::Plugin> updater_plugin();

}  // namespace qb::app
