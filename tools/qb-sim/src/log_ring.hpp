// The daemon's log: a ring of the last records (engine output and the daemon's own lines) with
// sequence numbers, streamed to clients as server-sent records.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "http.hpp"

namespace qbsim {

struct LogRecord {
  uint64_t seq = 0;
  std::string kind;
  std::string text;
  std::optional<std::string> raw;  // written verbatim instead of the data line (test hook)
};

class LogRing {
 public:
  static constexpr size_t kCapacity = 5000;

  void append(const std::string& kind, const std::string& text);
  void append_raw(const std::string& raw);
  // Like a daemon restart: the log starts again at 0 and open streams end.
  void reset_seq();
  // Ends every open stream (the daemon stops).
  void close_streams();
  uint64_t next_seq() const;
  size_t held() const;
  // Serves `GET /engine/logs?since=N` until the client leaves, the log restarts or `stopping`.
  void stream(Request& r, Conn& c, const std::function<bool()>& stopping);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<LogRecord> log_;
  uint64_t next_seq_ = 0;
  uint64_t epoch_ = 0;
};

}  // namespace qbsim
