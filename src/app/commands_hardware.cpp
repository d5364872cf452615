/*
 * Answers the hardware snapshot and the bench commands, and gives both modules their way to the
 * engine. The engine state yields a footprint source: a daemon request when there is a daemon
 * client, else a local process id. The bench commands turn a clone of the start-up client into
 * request callbacks, or into none without a client, and run inside a wrapper that makes exceptions
 * error replies.
 */
#include <fmt/format.h>

#include <exception>

#include "app/commands.hpp"
#include "app/engine_wiring.hpp"
#include "app/hardware_wiring.hpp"
#include "app/states.hpp"
#include "common/timings.hpp"
#include "daemon/control.hpp"

namespace qb::app {

hardware::EngineSource engine_source(const engine::EngineState& s) {
  hardware::EngineSource src;
  if (s.daemon) {
    // The closure keeps its own copy of the client, so it does not depend on `s` after this
    // function returns.
    src.daemon_metrics =
        [c = *s.daemon]() -> std::expected<hardware::EngineFootprint, std::string> {
      auto fp = daemon::daemon_engine_metrics(c);
      if (!fp) return std::unexpected(fp.error());
      return hardware::EngineFootprint{fp->ramBytes, fp->vramBytes, fp->pids};
    };
  } else {
    src.local_engine_pid = engine::local_engine_pid(s);
  }
  return src;
}

std::optional<bench::DaemonBench> daemon_bench(const std::optional<daemon::DaemonClient>& c) {
  if (!c) return std::nullopt;
  bench::DaemonBench d;
  // A failed request passes its error on unchanged, while a reply that arrives but does not parse,
  // duplicate keys included, is reported as a bad daemon response.
  d.get_profile = [c = *c]() -> std::expected<SortedJson, std::string> {
    auto text = daemon::daemon_request(c, daemon::Method::Get, "/bench/profile", std::nullopt,
                                       timings().daemon_request);
    if (!text) return std::unexpected(text.error());
    auto v = parse_json_strict(*text, DuplicateKeys::Reject);
    if (!v) return std::unexpected(daemon::bad_daemon_response(v.error()));
    return std::move(*v);
  };
  d.run_stream = [c = *c](const SortedJson& body, const std::function<bool(long)>& on_status,
                          const std::function<bool(std::string_view)>& on_line) {
    daemon::RawRequest r;
    r.method = daemon::Method::Post;
    r.path = "/bench/run";
    r.body = body;
    return daemon::daemon_stream_lines(c, r, on_status, on_line);
  };
  return d;
}

namespace {

// A blocking body that throws fails with the command's own text.
template <class F>
Reply guarded(std::string_view what, F&& body) {
  // An error the body returns passes through untouched; only a throw gets the prefix. A "bench"
  // body throwing "no device" answers "bench task failed: no device".
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{} task failed: {}", what, e.what()));
  } catch (...) {
    return std::unexpected(fmt::format("{} task failed: unknown error", what));
  }
}

Json hardware_snapshot(const desktop::AppHandle& app) {
  auto& hw = app.state<HwState>();
  // The engine state may be unmanaged, in which case the snapshot is taken with a default source.
  auto* eng = app.try_state<engine::EngineState>();
  auto src = eng ? engine_source(*eng) : hardware::EngineSource{};
  return hardware::to_json(hardware::take_hardware_snapshot(hw, src));
}

Reply bench_profile(const desktop::AppHandle& app) {
  auto d = daemon_bench(daemon::clone_daemon_client(startup_client(app)));
  // Capturing by reference is sound because guarded runs the body before it returns.
  return guarded("bench profile", [&]() -> Reply {
    auto p = bench::bench_profile_blocking(d);
    if (!p) return std::unexpected(p.error());
    // Having no profile is a success and answers JSON null, so the page can tell it from a
    // failure.
    return *p ? bench::to_json(**p) : Json(nullptr);
  });
}

Reply bench_bw(const desktop::AppHandle& app, std::optional<std::vector<std::string>> args) {
  auto d = daemon_bench(daemon::clone_daemon_client(startup_client(app)));
  bench::EventSink sink = app.event_sink();
  return guarded("bench", [&]() -> Reply {
    // Omitted arguments count as an empty list.
    auto p = bench::bench_bw_blocking(d, args.value_or(std::vector<std::string>{}), sink);
    if (!p) return std::unexpected(p.error());
    return bench::to_json(*p);
  });
}

}  // namespace

std::span<const CommandSpec> hardware_commands() {
  // Static, because the returned span and the dispatcher's map point into this table after the
  // call.
  static const CommandSpec table[] = {
      command("hardware_snapshot", Way::Async, hardware_snapshot),
      command("bench_profile", Way::Blocking, bench_profile),
      command("bench_bw", Way::Blocking, bench_bw, opt<std::vector<std::string>>("args")),
  };
  return table;
}

}  // namespace qb::app
