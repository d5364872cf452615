/*
 * Steps through the bytes with ICU's U8_NEXT, copying each well-formed sequence as it stands and
 * putting a replacement character for an ill-formed one.
 */
#include "net/utf8_lossy.hpp"

#include <unicode/utf8.h>

namespace qb::net {

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto n = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT has already moved i past the bad bytes, so the loop advances here too.
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(
          bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

}  // namespace qb::net
