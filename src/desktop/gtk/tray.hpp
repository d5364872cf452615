#pragma once
// The tray icon over the AppIndicator protocol (no click events there: the menu's first item
// doubles as the middle-click target).
#include <expected>
#include <memory>
#include <string>

#include "desktop/context.hpp"
#include "desktop/ports.hpp"

namespace qb::desktop::gtk {

// Builds the icon from the context's default icon and program name (main thread).
std::expected<std::unique_ptr<TrayPort>, std::string> make_tray(const AppContext& ctx, TrayDef def);

}  // namespace qb::desktop::gtk
