#pragma once
// Children on a pseudo-terminal, and a reader of its output that another thread can stop.
// The child leads its own session with the terminal as its controlling tty, so its
// process group is its pid and kill_process_tree ends it whole.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>

#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

namespace qb::platform {

struct PtySize {
  unsigned short rows = 24;
  unsigned short cols = 80;
};

struct PtyChild {
  pid_t pid = -1;
  UniqueFd master;  // the terminal's output and input; close-on-exec
};

// Where starting failed: the terminal itself, or the child on it.
struct PtyError {
  enum class Stage { Open, Spawn };
  Stage stage = Stage::Open;
  std::string text;  // the system's text
};

// Starts opts.argv on a new terminal (opts.in/out/err and opts.group are ignored: all three
// are the terminal, the child a session leader). The child's side of the terminal is closed
// here, so the master sees the hang-up once every holder of it has gone. An exec failure is
// reported as an error (Spawn), and no process is left behind.
std::expected<PtyChild, PtyError> spawn_in_pty(const SpawnOptions& opts, PtySize size);

// Reads a terminal master (or any stream) until its end, a read error, or a stop: after
// stop() what is readable at once is still returned, then the stream ends. A terminal whose
// slave side is gone reads EIO on Linux: that is its end too.
class StoppableReader {
 public:
  static std::expected<StoppableReader, std::string> make(int fd);
  StoppableReader(StoppableReader&&) = default;
  StoppableReader& operator=(StoppableReader&&) = default;

  // > 0 bytes read; 0 at the end; -errno on a read error.
  ssize_t read(char* buf, std::size_t n);
  // Any thread; the reader ends once it has drained what is readable.
  void stop();

 private:
  StoppableReader() = default;
  int fd_ = -1;
  UniqueFd wake_;
  bool stopping_ = false;
};

}  // namespace qb::platform
