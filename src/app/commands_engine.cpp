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

std::expected<Json, std::string> stop_reply(
    const std::expected<daemon::StopResult, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return daemon::write_stop_result(*r);
}

std::expected<std::uint32_t, std::string> engine_start(const desktop::AppHandle& app,
                                                       const std::string& model,
                                                       std::uint16_t port,
                                                       const std::vector<std::string>& extra) {
  auto rt = engine_runtime(app);
  return engine::engine_start(rt, model, port, extra);
}

std::expected<Json, std::string> engine_stop(const desktop::AppHandle& app, std::optional<bool> force) {
  auto rt = engine_runtime(app);
  return stop_reply(engine::engine_stop(rt, force.value_or(false)));
}

Json engine_status(const desktop::AppHandle& app) { return engine::engine_status(engine_runtime(app)); }

Json engine_backend(const desktop::AppHandle& app) { return engine::engine_backend(engine_runtime(app)); }

std::expected<Json, std::string> daemon_shutdown(const desktop::AppHandle& app) {
  return stop_reply(engine::daemon_shutdown(engine_runtime(app)));
}

std::expected<Json, std::string> accounting_pending(const desktop::AppHandle& app) {
  auto p = engine::accounting_pending(engine_runtime(app));
  if (!p) return std::unexpected(p.error());
  return engine::write_pending_receipts(*p);
}

std::expected<void, std::string> accounting_ack(const desktop::AppHandle& app, const std::string& id) {
  return engine::accounting_ack(engine_runtime(app), id);
}

void warmup_mark(const desktop::AppHandle& app, const std::string& id) {
  engine::mark_model_warmed(engine_runtime(app), id);
}

bool warmup_is_warmed(const desktop::AppHandle& app, const std::string& id) {
  return engine::is_model_warmed(engine_runtime(app), id);
}

std::optional<std::string> engine_version(const desktop::AppHandle& app) {
  return engine::query_engine_version(engine_runtime(app));
}

// The probe never answers an error: an unknown answer is null.
std::optional<bool> engine_gpu_arg_supported(const desktop::AppHandle& app, std::optional<bool> force) {
  try {
    return engine::probe_gpu_arg_support(engine_runtime(app), force.value_or(false));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::span<const CommandSpec> engine_commands() {
  static const CommandSpec table[] = {
      command("engine_start", Way::Async, engine_start, arg<std::string>("modelPath"),
              arg<std::uint16_t>("port"), arg<std::vector<std::string>>("extraArgs")),
      command("engine_stop", Way::Async, engine_stop, opt<bool>("force")),
      command("engine_status", Way::Async, engine_status),
      command("engine_backend", Way::Async, engine_backend),
      command("daemon_shutdown", Way::Async, daemon_shutdown),
      command("accounting_pending", Way::Async, accounting_pending),
      command("accounting_ack", Way::Async, accounting_ack, arg<std::string>("receiptId")),
      command("warmup_mark", Way::Sync, warmup_mark, arg<std::string>("id")),
      command("warmup_is_warmed", Way::Sync, warmup_is_warmed, arg<std::string>("id")),
      command("engine_version", Way::Async, engine_version),
      command("engine_gpu_arg_supported", Way::Blocking, engine_gpu_arg_supported,
              opt<bool>("force")),
  };
  return table;
}

}  // namespace qb::app
