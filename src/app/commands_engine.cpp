// The engine and its daemon: start, stop, status, receipts, warm-ups and probes.
#include "app/commands.hpp"
#include "app/engine_wiring.hpp"
#include "daemon/records.hpp"
#include "engine/engine_commands.hpp"
#include "engine/probe.hpp"
#include "engine/receipts.hpp"
#include "engine/warmup.hpp"

namespace qb::app {
namespace {

// One binding shared by every row below; it fills the leading EngineRuntime parameter, so the page
// never sends it.
constexpr state<engine::EngineRuntime> engine_rt{};

// Adapts the page's optional flag to the plain bool of engine::engine_stop. The table names this
// wrapper without the engine:: prefix; adding the prefix would pick the other function.
std::expected<daemon::StopResult, std::string> engine_stop(const engine::EngineRuntime& rt,
                                                           std::optional<bool> force) {
  // A missing force counts as false, so only an explicit true forces the stop.
  return engine::engine_stop(rt, force.value_or(false));
}

// The probe never answers an error: an unknown answer is null.
std::optional<bool> engine_gpu_arg_supported(const engine::EngineRuntime& rt,
                                             std::optional<bool> force) {
  try {
    return engine::probe_gpu_arg_support(rt, force.value_or(false));
  } catch (...) {
    // An exception of any type ends up here as an empty optional. Callers must keep that apart
    // from false: a probe that threw has not shown that the argument is unsupported.
    return std::nullopt;
  }
}

// The last daemon launch's failure: the start-up launch reports it before the page listens.
Json daemon_launch_failure(const engine::EngineRuntime& rt) {
  // Reads through rt.state, so the runtime must carry a state object; no launch or probe is
  // started here.
  return engine::last_launch_failure(*rt.state);
}

}  // namespace

std::span<const CommandSpec> engine_commands() {
  // Bindings after the function follow its parameter order. Rows with answer_with pair a function
  // with the writer that turns its result into the reply; engine_stop and daemon_shutdown share
  // write_stop_result, so a change to that writer alters both answers. The array is static because
  // the returned span refers to it.
  static const CommandSpec table[] = {
      command("engine_start", Way::Async, engine::engine_start, engine_rt,
              arg<std::string>("modelPath"), arg<std::uint16_t>("port"),
              arg<std::vector<std::string>>("extraArgs")),
      command("engine_stop", Way::Async, answer_with(engine_stop, daemon::write_stop_result),
              engine_rt, opt<bool>("force")),
      command("engine_status", Way::Async, engine::engine_status, engine_rt),
      command("engine_backend", Way::Async, engine::engine_backend, engine_rt),
      command("daemon_launch_failure", Way::Inline, daemon_launch_failure, engine_rt),
      command("daemon_shutdown", Way::Async,
              answer_with(engine::daemon_shutdown, daemon::write_stop_result), engine_rt),
      command("accounting_pending", Way::Async,
              answer_with(engine::accounting_pending, engine::write_pending_receipts), engine_rt),
      command("accounting_ack", Way::Async, engine::accounting_ack, engine_rt,
              arg<std::string>("receiptId")),
      command("warmup_mark", Way::Sync, engine::mark_model_warmed, engine_rt,
              arg<std::string>("id")),
      command("warmup_is_warmed", Way::Sync, engine::is_model_warmed, engine_rt,
              arg<std::string>("id")),
      command("engine_version", Way::Async, engine::query_engine_version, engine_rt),
      command("engine_gpu_arg_supported", Way::Blocking, engine_gpu_arg_supported, engine_rt,
              opt<bool>("force")),
  };
  return table;
}

}  // namespace qb::app
