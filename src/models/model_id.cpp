/*
 * Decides by the text alone whether an id may name one entry directly inside the models directory,
 * and returns the first rule broken as a message.
 */
#include "models/model_id.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace qb::models {

std::expected<void, std::string> validate_model_id(std::string_view id) {
  if (id.empty()) return std::unexpected("model id must not be empty");
  // The incoming and aside folders of a swap start with a dot, so no valid id can name one.
  if (id.front() == '.') {
    return std::unexpected(
        fmt::format("invalid model id {}: must not start with '.'", text::quoted(id)));
  }
  // ".." is refused anywhere, so "a..b" fails too, while "v1.5" passes.
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
      id.find("..") != std::string_view::npos) {
    return std::unexpected(
        fmt::format("invalid model id {}: must be a single path component (no '/', '\\', or '..')",
                    text::quoted(id)));
  }
  for (unsigned char c : id) {
    // Bytes of multi-byte sequences are >= 0x80, so non-ASCII letters pass.
    if (c < 0x20 || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' ||
        c == '|') {
      return std::unexpected(
          fmt::format("invalid model id {}: contains a reserved character", text::quoted(id)));
    }
  }
  return {};
}

}  // namespace qb::models
