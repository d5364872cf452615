/*
 * Keeps log records in a bounded deque and feeds them to the open event streams. Appending stamps
 * a record with the next sequence number under mu_ and wakes the waiting streams. Each stream has
 * its own cursor, copies what is new while holding the lock and writes it to the socket after
 * releasing it, so a slow client holds up no appender. A change of epoch_ is what tells open
 * streams to end.
 */
#include "log_ring.hpp"

#include <vector>

#include "util.hpp"

namespace qbsim {

using ojson = nlohmann::ordered_json;

void LogRing::append(const std::string& kind, const std::string& text) {
  std::lock_guard lk(mu_);
  // Dumping JSON throws on invalid UTF-8, so the text is cleaned before it is stored.
  log_.push_back({next_seq_++, kind, sanitize_utf8(text), std::nullopt});
  while (log_.size() > kCapacity) log_.pop_front();
  cv_.notify_all();
}

void LogRing::append_raw(const std::string& raw) {
  std::lock_guard lk(mu_);
  log_.push_back({next_seq_++, "raw", "", raw});
  while (log_.size() > kCapacity) log_.pop_front();
  cv_.notify_all();
}

void LogRing::reset_seq() {
  std::lock_guard lk(mu_);
  log_.clear();
  next_seq_ = 0;
  // A stream with cursor 500 would otherwise keep waiting until the restarted numbering reached
  // 500.
  ++epoch_;
  cv_.notify_all();
}

void LogRing::close_streams() {
  std::lock_guard lk(mu_);
  ++epoch_;
  cv_.notify_all();
}

uint64_t LogRing::next_seq() const {
  std::lock_guard lk(mu_);
  return next_seq_;
}

size_t LogRing::held() const {
  std::lock_guard lk(mu_);
  return log_.size();
}

static std::string record_line(const LogRecord& r, const std::string& format) {
  if (r.raw) return *r.raw + "\n\n";
  ojson j;
  j["seq"] = r.seq;
  j["kind"] = r.kind;
  j["text"] = r.text;
  std::string data = j.dump();
  if (format == "nospace") return "data:" + data + "\n\n";
  if (format == "extras")
    return "event: log\nid: " + std::to_string(r.seq) + "\n: comment\ndata: " + data + "\n\n";
  return "data: " + data + "\n\n";
}

void LogRing::stream(Request& r, Conn& c, const std::function<bool()>& stopping) {
  uint64_t since = 0;
  if (auto it = r.query.find("since"); it != r.query.end()) {
    auto n = parse_ll(it->second);
    if (!n || *n < 0) {
      c.respond_json(400, {{"detail", "since must be an unsigned integer"}});
      return;
    }
    since = static_cast<uint64_t>(*n);
  }
  std::string format = c.stream_options.value("format", "");
  long long drop_after = c.stream_options.value("drop_after", -1LL);
  long long keepalive = Knobs::global().get_int("QBSIM_KEEPALIVE_MS", 5000);
  if (!c.start_stream(200, "text/event-stream")) return;
  uint64_t cursor;
  uint64_t epoch;
  {
    // After 7000 appends the oldest record held is 2000: since=9000 starts there, and since=100
    // also begins with 2000 because the older ones are gone.
    std::lock_guard lk(mu_);
    epoch = epoch_;
    // A cursor beyond the next seq belongs to an earlier daemon run: start from the oldest.
    cursor = since <= next_seq_ ? since : (log_.empty() ? next_seq_ : log_.front().seq);
  }
  long long sent = 0;
  while (!stopping()) {
    std::vector<LogRecord> batch;
    {
      std::unique_lock lk(mu_);
      auto ready = [&] { return epoch_ != epoch || (!log_.empty() && log_.back().seq >= cursor); };
      // `stopping` is polled once per round, so without an epoch change it may take a whole
      // keepalive interval to be noticed.
      if (!cv_.wait_for(lk, scaled(keepalive), ready)) {
        lk.unlock();
        if (!c.write_raw(": keepalive\n\n") || c.peer_closed()) return;
        continue;
      }
      if (epoch_ != epoch) break;
      for (auto& rec : log_)
        if (rec.seq >= cursor) batch.push_back(rec);
      if (!batch.empty()) cursor = batch.back().seq + 1;
    }
    for (auto& rec : batch) {
      // Checked before the write: with drop_after 3, three records go out and the fourth closes
      // the connection instead. Keepalives do not count.
      if (drop_after >= 0 && sent >= drop_after) {
        c.drop();
        return;
      }
      if (!c.write_raw(record_line(rec, format))) return;
      ++sent;
    }
  }
  c.drop();
}

}  // namespace qbsim
