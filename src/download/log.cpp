#include "download/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "platform/env.hpp"

namespace qb::download {
namespace {

std::mutex g_mu;
std::optional<std::filesystem::path> g_path;

}  // namespace

std::filesystem::path download_log_path() {
  {
    std::lock_guard lock(g_mu);
    if (g_path) return *g_path;
  }
  auto tmp = platform::env_get("TMPDIR");
  std::filesystem::path dir = tmp && !tmp->empty() ? std::filesystem::path(*tmp) : "/tmp";
  return dir / "quillberg-download.log";
}

void set_download_log_path(std::filesystem::path p) {
  std::lock_guard lock(g_mu);
  g_path = std::move(p);
}

void download_log(std::string_view message) {
  std::fprintf(stderr, "[download] %.*s\n", static_cast<int>(message.size()), message.data());
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const std::string line = fmt::format("{} {}\n", secs, message);
  // /tmp is shared between users: never follow a planted link, keep the lines private.
  const auto path = download_log_path();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

}  // namespace qb::download
