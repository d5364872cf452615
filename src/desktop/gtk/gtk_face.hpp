#pragma once
// The desktop face: one GTK window with a WebKit web view showing the embedded page,
// the tray icon, native dialogs.
#include <memory>

#include "desktop/face.hpp"

namespace qb::desktop {

std::unique_ptr<Face> make_gtk_face(int argc, char** argv);

}  // namespace qb::desktop
