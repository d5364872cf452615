#pragma once
#include <span>

#include "desktop/context.hpp"

namespace qb::app {

inline constexpr const char* kAppId = "dev.quillberg.desktop";
inline constexpr const char* kProgName = "quillberg-desktop";

// The fixed start-up configuration, over the page files the binary embeds.
desktop::AppContext build_app_context(std::span<const desktop::Asset> assets);

// The 32x32 RGBA default icon (window and tray).
std::span<const std::uint8_t> default_icon_rgba();

}  // namespace qb::app
