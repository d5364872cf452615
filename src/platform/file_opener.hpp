#pragma once
// Shows a folder in the desktop's file manager; opens a link in the desktop's default application.
#include <expected>
#include <filesystem>
#include <string>

namespace qb::platform {

// Opens the folder with the default handler of its file:// URI (GIO); a path that is not a
// directory opens its parent folder, so a model file is shown, never run. Nothing is
// waited for; a started child is reaped by GLib. Error: GLib's message.
std::expected<void, std::string> open_folder(const std::filesystem::path& path);

// Opens the URI with its default application (GIO), which starts with the user's environment
// (not the variables set for the web engine alone). Error: GLib's message, or fallback.
std::expected<void, std::string> launch_default_for_uri(const std::string& uri,
                                                        const std::string& fallback);

}  // namespace qb::platform
