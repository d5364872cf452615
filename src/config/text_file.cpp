#include "config/text_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/text.hpp"
#include "config/config_dir.hpp"

namespace qb::config {

std::expected<std::optional<std::string>, std::string> read_text_file(
    const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  auto fail = [&](const std::string& cause) {
    return std::unexpected(fmt::format("failed to read {}: {}", display_path(path), cause));
  };
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return fail(std::strerror(errno));
  std::string out;
  char buf[65536];
  while (true) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    if (n < sizeof buf) break;
  }
  bool bad = std::ferror(f) != 0;
  int err = errno;
  std::fclose(f);
  if (bad) return fail(std::strerror(err));
  if (!text::is_valid_utf8(out)) return fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(out));
}

}  // namespace qb::config
