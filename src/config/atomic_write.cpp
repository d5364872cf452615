#include "config/atomic_write.hpp"

#include <fmt/format.h>

#include "config/config_dir.hpp"

namespace qb::config {

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::string_view bytes, Access access) {
  auto w = platform::write_file_atomic(target, bytes, {.access = access});
  if (w) return {};
  using Step = platform::AtomicWriteError::Step;
  const char* what = w.error().step == Step::CreateFolder ? "create"
                     : w.error().step == Step::Write      ? "write"
                                                          : "replace";
  return std::unexpected(
      fmt::format("failed to {} {}: {}", what, display_path(w.error().path), w.error().message));
}

}  // namespace qb::config
