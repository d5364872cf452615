#include "config/atomic_write.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "config/config_dir.hpp"

namespace qb::config {
namespace {

std::uint64_t ns_since_epoch() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

std::string os_error(int err) {
  return std::strerror(err);
}

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::string_view bytes) {
  auto parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(
          fmt::format("failed to create {}: {}", display_path(parent), ec.message()));
    }
  }

  // Exclusive creation: two writers (or a stale leftover) never share a temporary file.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 64; ++attempt) {
    tmp = fmt::format("{}.tmp.{}-{}", target.native(), static_cast<long>(::getpid()),
                      ns_since_epoch());
    fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    int err = errno;
    return std::unexpected(fmt::format("failed to write {}: {}", display_path(tmp), os_error(err)));
  }

  // fsync before the rename: otherwise a crash can leave an empty target on some file
  // systems, which would lose the whole document.
  bool ok = write_all(fd, bytes);
  int err = ok ? 0 : errno;
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("failed to write {}: {}", display_path(tmp), os_error(err)));
  }

  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(
        fmt::format("failed to replace {}: {}", display_path(target), os_error(err)));
  }
  return {};
}

}  // namespace qb::config
