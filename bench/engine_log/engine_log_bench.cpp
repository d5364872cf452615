// Engine log throughput (records per second from the daemon to delivered engine-log events)
// and per-record latency, against a bare reader of the same stream (the floor: what the
// engine simulator produces and serves, with no parsing or event delivery).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/timings.hpp"
#include "engine/watchers.hpp"
#include "loopback_server.hpp"
#include "tests/integration/engine/sim_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qb::Json;

using qb::testing::free_port;

// What a reader reports: how many records arrived and when the last one did.
struct Counter {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::int64_t> last_ns{0};
  void hit() {
    last_ns.store(Clock::now().time_since_epoch().count());
    count.fetch_add(1);
  }
};

Json batch(std::size_t n, std::uint64_t base) {
  Json recs = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t k = base + i;
    std::string text =
        k % 100 == 99
            ? fmt::format("layer {} QBCONVERT dense {} 1000000", k % 64, k)
            : fmt::format("INFO: 127.0.0.1:{} - \"GET /v1/stats HTTP/1.1\" 200 OK ({} us)",
                          40000 + k % 20000, k % 997);
    recs.push_back(Json{{"kind", "stdout"}, {"text", text}});
  }
  return Json{{"records", recs}};
}

// Posts total records in batches, never more than window ahead of the reader (the
// simulator keeps only the last 5000). Returns the seconds from the first post to the last
// record's arrival.
double pump(qb::testing::SimDaemon& d, Counter& c, std::uint64_t total) {
  const std::size_t kBatch = 500, kWindow = 2500;
  auto t0 = Clock::now();
  std::uint64_t posted = 0;
  while (posted < total) {
    while (posted - c.count.load() + kBatch > kWindow) std::this_thread::yield();
    auto n = std::min<std::uint64_t>(kBatch, total - posted);
    d.control("/_sim/log", batch(n, posted));
    posted += n;
  }
  while (c.count.load() < total) std::this_thread::sleep_for(std::chrono::microseconds(50));
  auto last = Clock::time_point(Clock::duration(c.last_ns.load()));
  return std::chrono::duration<double>(last - t0).count();
}

// Per-record latency: one record posted at a time, the time until it arrives.
std::vector<double> latencies(qb::testing::SimDaemon& d, Counter& c, int samples) {
  std::vector<double> out;
  for (int i = 0; i < samples; ++i) {
    auto before = c.count.load();
    auto t0 = Clock::now();
    d.control("/_sim/log", batch(1, 7));
    while (c.count.load() == before) std::this_thread::yield();
    auto last = Clock::time_point(Clock::duration(c.last_ns.load()));
    out.push_back(std::chrono::duration<double, std::micro>(last - t0).count());
  }
  std::sort(out.begin(), out.end());
  return out;
}

double pct(const std::vector<double>& v, double p) {
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const int samples = argc > 2 ? std::atoi(argv[2]) : 500;
  qb::platform::env_init_from_process();
  qb::testing::SimDaemon d(free_port(), {{"QBSIM_KEEPALIVE_MS", "60000"}});
  if (!d.up()) {
    fmt::print(stderr, "engine simulator did not start: {}\n", qb::testing::sim_bin());
    return 1;
  }

  // Floor: a bare line reader of the same stream, counting "data:" lines.
  Counter raw;
  std::atomic<bool> raw_stop{false};
  d.control("/_sim/log", Json{{"reset_seq", true}});
  std::thread raw_reader([&] {
    (void)qb::engine::open_daemon_log_stream(d.client(), 0, [&](std::string_view line) {
      if (line.starts_with("data:")) raw.hit();
      return !raw_stop.load();
    });
  });
  while (raw.count.load() == 0) {  // the stream is open once the first record arrives
    d.control("/_sim/log", batch(1, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  raw.count.store(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  raw.count.store(0);
  double raw_s = pump(d, raw, total);
  auto raw_lat = latencies(d, raw, samples);
  raw_stop.store(true);
  d.control("/_sim/log", Json{{"reset_seq", true}});  // ends the open stream
  raw_reader.join();

  // Ours: the engine log watcher, up to delivered engine-log events.
  Counter ours;
  qb::engine::EngineRuntime rt;
  rt.sink = [&](std::string_view name, const Json&) {
    if (name == "engine-log") ours.hit();
  };
  rt.stop_watchers = std::make_shared<std::atomic<bool>>(false);
  qb::Timings short_reconnect = qb::timings();
  short_reconnect.engine_log_reconnect = std::chrono::milliseconds(20);
  qb::ScopedTimings timings_in_force(short_reconnect);
  auto client = qb::daemon::new_daemon_client(d.url(), std::nullopt);
  qb::engine::ensure_engine_watchers(client, rt);
  while (ours.count.load() == 0) {
    d.control("/_sim/log", batch(1, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ours.count.store(0);
  // One record in a hundred is a progress line with text before its marker: still one event.
  double ours_s = pump(d, ours, total);
  auto ours_lat = latencies(d, ours, samples);
  rt.stop_watchers->store(true);

  double raw_rate = static_cast<double>(total) / raw_s;
  double ours_rate = static_cast<double>(total) / ours_s;
  fmt::print("records: {}, latency samples: {}\n", total, samples);
  fmt::print(
      "floor (bare reader): {:>10.0f} records/s   latency p50 {:>7.1f} us  p99 {:>7.1f} us\n",
      raw_rate, pct(raw_lat, 0.5), pct(raw_lat, 0.99));
  fmt::print(
      "engine log watcher:  {:>10.0f} records/s   latency p50 {:>7.1f} us  p99 {:>7.1f} us\n",
      ours_rate, pct(ours_lat, 0.5), pct(ours_lat, 0.99));
  fmt::print("throughput ratio (watcher / floor): {:.2f}\n", ours_rate / raw_rate);
  fmt::print("latency ratio p50 (watcher / floor): {:.2f}\n",
             pct(ours_lat, 0.5) / pct(raw_lat, 0.5));
  d.kill();
  std::fflush(stdout);
  std::_Exit(0);  // the watcher threads are detached and never joined
}
