/*
 * Finds an asset by exact path, returning a pointer into the assets span or null.
 */
#include "desktop/context.hpp"

namespace qb::desktop {

const Asset* AppContext::find_asset(std::string_view path) const {
  for (const auto& a : assets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

}  // namespace qb::desktop
