#include "engine/record_file.hpp"

#include <unistd.h>

#include <fstream>
#include <system_error>

#include "config/text_file.hpp"

namespace qb::engine {

bool replace_record_file(const std::filesystem::path& target, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  auto tmp = target;
  tmp += ".tmp." + std::to_string(::getpid());
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    f.flush();
    if (!f) return false;
  }
  std::filesystem::rename(tmp, target, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return false;
  }
  return true;
}

std::optional<std::string> read_record_file(const std::filesystem::path& target) {
  auto text = config::read_text_file(target);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

}  // namespace qb::engine
