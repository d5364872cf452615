// Process entry of the desktop program.
#include <span>

#include "app/run.hpp"
#include "desktop/gtk/gtk_face.hpp"

std::span<const qb::desktop::Asset> page_assets();

int main(int argc, char** argv) {
  // Background work (an install, a download, the daemon's launch) may still report through the
  // face while the process exits: it lives as long as the process.
  static auto* const face = qb::desktop::make_gtk_face(argc, argv).release();
  return qb::app::run(*face, page_assets());
}
