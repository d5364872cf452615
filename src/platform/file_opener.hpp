#pragma once
// Shows a folder in the desktop's file manager.
#include <expected>
#include <filesystem>
#include <string>

namespace qb::platform {

// Opens the folder with the default handler of its file:// URI (GIO); a path that is not a
// directory opens its parent folder, so a model file is shown, never run. Nothing is
// waited for; a started child is reaped by GLib. Error: GLib's message.
std::expected<void, std::string> open_folder(const std::filesystem::path& path);

}  // namespace qb::platform
