#pragma once
// Native dialogs (open, save, message); each answers from its own response signal, never
// from a nested main loop.
#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "desktop/builder.hpp"

namespace qb::desktop::gtk {

// parent gives the window the dialogs belong to (null when there is none yet).
std::unique_ptr<Plugin> dialog_plugin(std::function<GtkWindow*()> parent);

}  // namespace qb::desktop::gtk
