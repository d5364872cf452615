#include "config/atomic_write.hpp"

#include <fmt/format.h>

#include "config/config_dir.hpp"

namespace qb::config {

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::string_view bytes, Access access) {
  auto w = platform::write_file_atomic(target, bytes, {.access = access});
  if (w) return {};
  return std::unexpected(platform::describe_write_error(w.error(), display_path(w.error().path)));
}

}  // namespace qb::config
