#pragma once
// Opening outside addresses with the system's handler, within fixed rules.
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ports.hpp"

namespace qb::desktop {

// The opener's scope: an https URL, no user part, whose host is exactly one of hosts and
// whose port is the default one.
bool url_in_scope(std::string_view url, const std::vector<std::string>& hosts);

// Links the page may hand to the system (target _blank, or Ctrl/Shift click).
bool is_external_link(std::string_view url);

// Hands a URI to the desktop's default handler (GIO).
Status launch_default_uri(const std::string& uri);

}  // namespace qb::desktop
