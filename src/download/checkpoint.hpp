#pragma once
// Checkpoints of a part file (its data made durable, then the offset recorded) on a thread of
// their own, so the stream keeps flowing while the disk catches up. One runs at a time, in
// order; a request while one runs replaces any waiting one, as the later offset covers the
// earlier. The thread starts at the first request, so a file smaller than the commit interval
// never has one. Without a thread they run inline.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "download/side_thread.hpp"

namespace qb::download {

class Checkpointer {
 public:
  Checkpointer(int fd, std::filesystem::path part);
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // False once a checkpoint failed (finish() says why).
  bool request(std::uint64_t pos);
  // Waits until none runs or waits; the part file may then be changed or closed.
  std::optional<std::string> finish();

 private:
  void step(SideThread::Lock& lk);

  int fd_;
  std::filesystem::path part_;
  std::optional<std::uint64_t> pending_;
  std::optional<std::string> error_;
  bool inline_ = false;               // no thread could be had: commits run on the caller
  std::unique_ptr<SideThread> side_;  // last: joined before the rest goes
};

}  // namespace qb::download
