// Process entry of the desktop program.
#include <span>

#include "app/run.hpp"
#include "desktop/gtk/gtk_face.hpp"

std::span<const qb::desktop::Asset> page_assets();

int main(int argc, char** argv) {
  auto face = qb::desktop::make_gtk_face(argc, argv);
  return qb::app::run(*face, page_assets());
}
