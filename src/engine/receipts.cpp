#include "engine/receipts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/timings.hpp"
#include "daemon/control.hpp"
#include "daemon/launch.hpp"
#include "engine/warmup.hpp"

namespace qb::engine {
namespace {

void emit_receipt(const EngineRuntime& rt, const std::optional<daemon::AccountingReceipt>& r) {
  if (r && rt.sink) rt.sink("accounting-receipt", daemon::write_accounting_receipt(*r));
}
void emit_lifecycle_error(const EngineRuntime& rt, const std::string& text) {
  if (rt.sink) rt.sink("engine-lifecycle-error", Json(text));
}

// Until the page has stored the receipt (it then acknowledges it, and the daemon stops listing
// it) or the wait is over. A daemon that cannot list its receipts ends the wait.
void wait_for_receipt_stored(const daemon::DaemonClient& c, const std::string& id) {
  auto t = timings();
  auto deadline = std::chrono::steady_clock::now() + t.receipt_store_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto pending = daemon_accounting_pending(c);
    if (!pending) return;
    bool listed =
        std::any_of(pending->receipts.begin(), pending->receipts.end(),
                    [&](const daemon::AccountingReceipt& r) { return r.receiptId == id; });
    if (!listed) return;
    std::this_thread::sleep_for(t.receipt_store_poll);
  }
}

// On the way out, after the polite stop and shutdown: a daemon this program started that is
// still there (it ignored the shutdown, or never answered it) is ended, so none is left behind.
void end_left_daemons(const EngineRuntime& rt) {
  end_spawned_daemons(*rt.state, timings().launch_kill_grace);
}

}  // namespace

std::expected<PendingAccountingReceipts, std::string> read_pending_receipts(const SortedJson& v) {
  if (!v.is_object())
    return std::unexpected(fmt::format(
        "invalid type: {}, expected struct PendingAccountingReceipts", json_kind_name(v)));
  PendingAccountingReceipts out;
  auto it = v.find("receipts");
  if (it == v.end()) return out;
  if (!it->is_array())
    return std::unexpected(
        fmt::format("invalid type: {}, expected a sequence", json_kind_name(*it)));
  for (const auto& e : *it) {
    auto r = daemon::read_accounting_receipt(e);
    if (!r) return std::unexpected(r.error());
    out.receipts.push_back(std::move(*r));
  }
  return out;
}

Json write_pending_receipts(const PendingAccountingReceipts& p) {
  Json list = Json::array();
  for (const auto& r : p.receipts) list.push_back(daemon::write_accounting_receipt(r));
  Json out = Json::object();
  out["receipts"] = std::move(list);
  return out;
}

std::expected<PendingAccountingReceipts, std::string> daemon_accounting_pending(
    const daemon::DaemonClient& c) {
  auto text = daemon::daemon_request(c, daemon::Method::Get, "/accounting/pending", std::nullopt,
                                     timings().daemon_request);
  return daemon::read_answer<PendingAccountingReceipts>(text, read_pending_receipts);
}

std::expected<void, std::string> daemon_accounting_ack(const daemon::DaemonClient& c,
                                                       const std::string& receiptId) {
  SortedJson body = SortedJson::object();
  body["receiptId"] = receiptId;
  auto r = daemon::post_daemon_json(c, "/accounting/ack", body);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<PendingAccountingReceipts, std::string> accounting_pending(const EngineRuntime& rt) {
  const auto& c = client_of(rt);
  if (!c) return PendingAccountingReceipts{};
  return daemon_accounting_pending(*c);
}

std::expected<void, std::string> accounting_ack(const EngineRuntime& rt,
                                                const std::string& receiptId) {
  const auto& c = client_of(rt);
  if (!c) return {};
  return daemon_accounting_ack(*c, receiptId);
}

void tray_stop_daemon(const EngineRuntime& rt) {
  const auto& c = client_of(rt);
  if (!c) return;
  // Before anything stops, so the page takes the engine's exit and the daemon's end that follow
  // for what the user asked, not for faults; a failure below still reaches it as an error.
  if (rt.sink) {
    Json asked = Json::object();
    asked["by"] = "tray";
    rt.sink("daemon-stop-requested", asked);
  }
  auto stop = daemon::daemon_stop_engine(*c, false);
  if (!stop) {
    if (daemon::daemon_gone(*c)) return;  // stopped already: nothing to preserve
    emit_lifecycle_error(
        rt, fmt::format("engine stop cancelled to preserve accounting: {}", stop.error()));
    return;
  }
  emit_receipt(rt, stop->accounting);
  if (auto down = daemon::daemon_post_shutdown(*c); !down)
    emit_lifecycle_error(rt, fmt::format("daemon shutdown failed: {}", down.error()));
}

void tray_quit(const EngineRuntime& rt, const TrayHooks& hooks) {
  cancel_all_warmups(rt);
  const auto& c = client_of(rt);
  if (c && rt.state->launched_by_app->load()) {
    auto stop = daemon::daemon_stop_engine(*c, false);
    // The daemon shut down already (the tray's stop, or it ended by itself): nothing is left
    // to stop or to account for, so quit goes on to exit.
    if (!stop && daemon::daemon_gone(*c)) {
      end_left_daemons(rt);
      if (hooks.exit) hooks.exit(0);
      return;
    }
    if (!stop) {
      emit_lifecycle_error(
          rt, fmt::format("quit cancelled to preserve accounting: {} (use the tray \"Force "
                          "quit\" to exit anyway)",
                          stop.error()));
      if (hooks.show_window) hooks.show_window();
      return;
    }
    emit_receipt(rt, stop->accounting);
    if (auto down = daemon::daemon_post_shutdown(*c); !down) {
      emit_lifecycle_error(
          rt, fmt::format("quit cancelled because daemon shutdown failed: {}", down.error()));
      if (hooks.show_window) hooks.show_window();
      return;
    }
  }
  end_left_daemons(rt);
  if (hooks.exit) hooks.exit(0);
}

void tray_force_quit(const EngineRuntime& rt, const TrayHooks& hooks) {
  cancel_all_warmups(rt);
  const auto& c = client_of(rt);
  if (c && rt.state->launched_by_app->load()) {
    auto stop = daemon::daemon_stop_engine(*c, true);
    if (!stop && !daemon::daemon_gone(*c))
      emit_lifecycle_error(rt, fmt::format("force quit: engine stop failed: {}", stop.error()));
    else if (stop)
      emit_receipt(rt, stop->accounting);
    (void)daemon::daemon_post_shutdown(*c);  // cannot block the exit
  }
  end_left_daemons(rt);
  if (hooks.exit) hooks.exit(0);
}

void session_quit(const EngineRuntime& rt, const TrayHooks& hooks, std::string_view why) {
  cancel_all_warmups(rt);
  const auto& c = client_of(rt);
  std::vector<std::string> failures;
  if (c && rt.state->launched_by_app->load()) {
    auto stop = daemon::daemon_stop_engine(*c, false);
    bool gone = !stop && daemon::daemon_gone(*c);
    if (stop) {
      emit_receipt(rt, stop->accounting);
      if (stop->accounting) wait_for_receipt_stored(*c, stop->accounting->receiptId);
    } else if (!gone) {
      failures.push_back(fmt::format("engine stop failed: {}", stop.error()));
    }
    if (!gone) {
      if (auto down = daemon::daemon_post_shutdown(*c); !down)
        failures.push_back(fmt::format("daemon shutdown failed: {}", down.error()));
    }
  }
  if (!failures.empty()) {
    std::string line = fmt::format("quit on {}: ", why);
    for (std::size_t i = 0; i < failures.size(); ++i) line += (i ? "; " : "") + failures[i];
    std::fprintf(stderr, "%s; exiting all the same\n", line.c_str());
  }
  end_left_daemons(rt);
  if (hooks.exit) hooks.exit(0);
}

}  // namespace qb::engine
