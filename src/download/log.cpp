#include "download/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/text.hpp"
#include "platform/env.hpp"
#include "platform/unique_fd.hpp"
#include "platform/user_dirs.hpp"

namespace qb::download {
namespace {

// The process's own: every download of the process appends to the one file, one line at
// a time.
std::mutex g_write_mu;

// $XDG_STATE_HOME when it is an absolute path in valid UTF-8, else ~/.local/state.
std::filesystem::path state_home() {
  if (auto v = platform::env_get("XDG_STATE_HOME");
      v && !v->empty() && text::is_valid_utf8(*v) && v->front() == '/') {
    return std::filesystem::path(*v);
  }
  return platform::user_home_dir() / ".local" / "state";
}

// Each missing folder made private to the user; existing ones are left as they are.
void make_dirs(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

std::filesystem::path download_log_path() {
  return state_home() / "quillberg" / "quillberg-download.log";
}

void download_log(std::string_view message) {
  std::fprintf(stderr, "[download] %.*s\n", static_cast<int>(message.size()), message.data());
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const std::string line = fmt::format("{} {}\n", std::max<long long>(0, secs), message);
  const auto path = download_log_path();
  // Model ids, paths and errors are this user's business: never follow a planted link, and
  // write only into a regular file of our own (a file someone else placed gets nothing).
  // O_NONBLOCK, and the lock not yet held: a FIFO at the log's name must never hold up a
  // download (nor, through the lock, every other download and cancel).
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  platform::UniqueFd fd(::open(path.c_str(), kFlags, 0600));
  // Its folders are made when they are missing, not for every line.
  if (!fd && errno == ENOENT) {
    make_dirs(path.parent_path());
    fd = platform::UniqueFd(::open(path.c_str(), kFlags, 0600));
  }
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  std::lock_guard lock(g_write_mu);
  const ssize_t n = ::write(fd.get(), line.data(), line.size());
  (void)n;
}

}  // namespace qb::download
