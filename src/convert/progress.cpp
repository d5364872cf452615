#include "convert/progress.hpp"

#include <sys/stat.h>

#include <utility>

#include "common/text.hpp"
#include "engine/convert_line.hpp"
#include "engine/watchers.hpp"

namespace qb::convert {

namespace fsys = std::filesystem;

ProgressWatch::ProgressWatch(std::string model_id, engine::EventSink s,
                             std::shared_ptr<std::atomic<bool>> c, Clock::time_point start)
    : id(std::move(model_id)), sink(std::move(s)), cancel(std::move(c)), last_activity_(start) {}

void ProgressWatch::touch(Clock::time_point t) {
  std::lock_guard lk(mu_);
  last_activity_ = t;
}

Clock::time_point ProgressWatch::last_activity() const {
  std::lock_guard lk(mu_);
  return last_activity_;
}

void scan_convert_progress(ProgressWatch& w, std::string_view text, Clock::time_point now) {
  if (!text::is_blank(text)) w.touch(now);
  if (w.cancel && w.cancel->load()) return;
  constexpr std::string_view kMarker = "QBCONVERT ";
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    auto at = line.find(kMarker);
    if (at == std::string_view::npos) continue;
    auto parsed = engine::parse_convert_line(text::trim(line.substr(at)));
    if (!parsed) continue;
    if (w.last_phase == parsed->phase && w.last_emit && now - *w.last_emit < w.gap) continue;
    Json p = Json::object();
    p["id"] = w.id;
    p["phase"] = parsed->phase;
    p["done_bytes"] = parsed->done;
    p["total_bytes"] = parsed->total;
    if (w.sink) w.sink("convert-progress", p);
    w.last_phase = parsed->phase;
    w.last_emit = now;
  }
}

void scan_convert_progress(ProgressWatch& w, std::string_view text) {
  scan_convert_progress(w, text, Clock::now());
}

void pump_convert_progress(daemon::DaemonClient client, std::shared_ptr<ProgressWatch> w) {
  const std::uint64_t since = client.log_cursor ? client.log_cursor->load() : 0;
  if (w->done->load()) return;
  (void)engine::open_daemon_log_stream(client, since, [&](std::string_view line) {
    if (w->done->load()) return false;
    if (!line.starts_with("data:")) return true;
    auto rec = engine::read_log_record(text::trim(line.substr(5)));
    if (rec) scan_convert_progress(*w, rec->text);
    return !w->done->load();
  });
}

std::optional<StagingSnapshot> snapshot_staging(const fsys::path& dir) {
  std::error_code ec;
  fsys::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  StagingSnapshot s;
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e1, e2;
    // Sizes as the listing reports them, links not followed; a directory counts its st_size.
    auto st = it->symlink_status(e1);
    if (e1) continue;
    std::uint64_t size = 0;
    if (fsys::is_regular_file(st)) {
      size = it->file_size(e2);
      if (e2) continue;
    } else {
      struct ::stat raw {};
      if (::lstat(it->path().c_str(), &raw) == 0) size = static_cast<std::uint64_t>(raw.st_size);
    }
    auto t = fsys::last_write_time(it->path(), e2);
    if (e2) continue;
    ++s.entries;
    s.bytes += size;
    if (!s.newest || t > *s.newest) s.newest = t;
  }
  return s;
}

void stall_check(Clock::time_point last_activity, StallState& s, const fsys::path& staging,
                 const std::string& id, const engine::EventSink& sink, const StallLimits& limits,
                 Clock::time_point now) {
  auto silence = now > last_activity ? now - last_activity : Clock::duration::zero();
  if (silence < limits.silence) {
    s = StallState{};
    return;
  }
  if (s.last_snapshot && now - *s.last_snapshot < limits.snapshot_every) return;
  auto snap = snapshot_staging(staging);
  s.last_snapshot = now;
  auto before = std::exchange(s.previous, snap);
  if (!snap || !before || !(*snap == *before)) return;
  auto secs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(silence).count());
  std::uint64_t minute = secs / 60;
  if (s.last_minute == minute) return;
  s.last_minute = minute;
  Json p = Json::object();
  p["id"] = id;
  p["silent_secs"] = secs;
  if (sink) sink("convert-stalled", p);
}

}  // namespace qb::convert
