#pragma once
#include <optional>
#include <span>
#include <string>

#include "desktop/context.hpp"

namespace qb::app {

inline constexpr const char* kAppId = "dev.quillberg.desktop";
inline constexpr const char* kProgName = "quillberg-desktop";

// The fixed start-up configuration, over the page files the binary embeds.
desktop::AppContext build_app_context(std::span<const desktop::Asset> assets);

// The page's background colour ("--bg" of its theme) for the stored theme setting: the light
// theme's for "light", else the dark default's. The window shows it before the page paints.
std::string window_background(const std::optional<std::string>& theme);

// The 32x32 RGBA default icon (window and tray).
std::span<const std::uint8_t> default_icon_rgba();

}  // namespace qb::app
