#pragma once
// Byte texts of outside origin (decoded URL parts, tool output) made into valid UTF-8.
#include <string>
#include <string_view>

namespace qb::net {

// Every ill-formed byte sequence becomes U+FFFD; valid text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace qb::net
