#include "config/text_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.hpp"
#include "config/config_dir.hpp"
#include "platform/unique_fd.hpp"

namespace qb::config {

std::expected<std::optional<std::string>, std::string> read_text_file(
    const std::filesystem::path& path) {
  auto fail = [&](const std::string& cause) {
    return std::unexpected(fmt::format("failed to read {}: {}", display_path(path), cause));
  };
  // A FIFO or a device at the name would hold the read (and whoever waits on it) forever, or
  // give endless bytes: only regular files are read. stat never opens the target, so it never
  // waits.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // O_NONBLOCK: a FIFO put there since the stat opens at once instead of waiting for a writer,
  // and is refused by the fstat.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(std::strerror(errno));
  if (::fstat(fd.get(), &st) != 0) return fail(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    return fail(std::strerror(errno));
  }
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (!text::is_valid_utf8(out)) return fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(out));
}

}  // namespace qb::config
