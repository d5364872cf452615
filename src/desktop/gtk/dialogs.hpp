#pragma once
// Native dialogs (open, save, message); each answers from its own response signal, never
// from a nested main loop.
#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "desktop/builder.hpp"
#include "desktop/gtk/native_texts.hpp"

namespace qb::desktop::gtk {

// parent gives the window the dialogs belong to (null when there is none yet); fonts makes
// their texts readable (it outlives the plug-in).
std::unique_ptr<Plugin> dialog_plugin(std::function<GtkWindow*()> parent, NativeFonts& fonts);

}  // namespace qb::desktop::gtk
