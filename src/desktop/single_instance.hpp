#pragma once
// One running instance per user: a lock file elects the primary, which listens on a Unix
// socket in a private folder; a second launch hands its arguments over and ends.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.hpp"

namespace qb::desktop {

// $XDG_RUNTIME_DIR/<program>, else /tmp/<program>-<uid> (the context's program name);
// created 0700 and refused unless it is a real folder of ours with that mode.
std::expected<std::filesystem::path, std::string> private_runtime_dir(std::string_view program);

struct Forwarded {
  std::vector<std::string> args;
  std::string cwd;
};

class InstanceLock {
 public:
  // The primary's lock and listening socket; none when another instance holds the lock.
  static std::expected<std::optional<InstanceLock>, std::string> try_primary(
      const std::filesystem::path& dir, const std::string& app_id);
  InstanceLock(InstanceLock&&) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

  int listen_fd() const { return listen_fd_.get(); }
  // Takes one connection (the listening socket is readable): checks the peer is this user,
  // reads its frame with a deadline and acknowledges it.
  std::optional<Forwarded> accept_one(std::chrono::milliseconds deadline) const;
  // Removes the socket and releases the lock (exit clean-up; also before a restart).
  void release();

 private:
  InstanceLock(platform::UniqueFd lock_fd, platform::UniqueFd listen_fd, std::filesystem::path sock)
      : lock_fd_(std::move(lock_fd)), listen_fd_(std::move(listen_fd)), sock_(std::move(sock)) {}
  platform::UniqueFd lock_fd_;
  platform::UniqueFd listen_fd_;
  std::filesystem::path sock_;
};

// The second instance's side: sends args and cwd to the primary, waiting up to `patience`
// for it to listen. True when the primary acknowledged.
bool forward_to_primary(const std::filesystem::path& dir, const std::string& app_id,
                        const Forwarded& what, std::chrono::milliseconds patience);

}  // namespace qb::desktop
