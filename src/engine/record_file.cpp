/*
 * Reads a small record file whole, folding a failed read and an absent text into nullopt.
 */
#include "engine/record_file.hpp"

#include "config/text_file.hpp"

namespace qb::engine {

std::optional<std::string> read_record_file(const std::filesystem::path& target) {
  auto text = config::read_text_file(target);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

}  // namespace qb::engine
