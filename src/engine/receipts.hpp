#pragma once
// Final accounting receipts (listed, acknowledged, broadcast) and the tray's stop daemon,
// quit and force quit, which secure the receipt before they stop anything.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/records.hpp"
#include "engine/runtime.hpp"

namespace qb::engine {

struct PendingAccountingReceipts {
  std::vector<daemon::AccountingReceipt> receipts;
};
std::expected<PendingAccountingReceipts, std::string> read_pending_receipts(const SortedJson& v);
Json write_pending_receipts(const PendingAccountingReceipts& p);  // {receipts: [...]}

std::expected<PendingAccountingReceipts, std::string> daemon_accounting_pending(
    const daemon::DaemonClient& c);
std::expected<void, std::string> daemon_accounting_ack(const daemon::DaemonClient& c,
                                                       const std::string& receiptId);

// The command bodies: without a client, {receipts: []} and null without a request.
std::expected<PendingAccountingReceipts, std::string> accounting_pending(const EngineRuntime& rt);
std::expected<void, std::string> accounting_ack(const EngineRuntime& rt,
                                                const std::string& receiptId);

// What the tray actions do besides talking to the daemon.
struct TrayHooks {
  std::function<void()> show_window;
  std::function<void(int)> exit;
};

// Thread bodies; each runs on its own thread. Events go to rt.sink: "accounting-receipt"
// (always before a shutdown or an exit) and "engine-lifecycle-error" (a JSON string); stop
// daemon first sends "daemon-stop-requested" ({by: "tray"}).
void tray_stop_daemon(const EngineRuntime& rt);
void tray_quit(const EngineRuntime& rt, const TrayHooks& hooks);
void tray_force_quit(const EngineRuntime& rt, const TrayHooks& hooks);

// Quit when the session ends (a signal): quit's steps, but nothing keeps the program. The
// receipt is given receipt_store_wait to be stored before the daemon is shut down; a failed
// stop still shuts the daemon down (which ends the engine). Failures are written as one line
// to standard error, naming why; the program exits with 0 whatever happened.
void session_quit(const EngineRuntime& rt, const TrayHooks& hooks, std::string_view why);

}  // namespace qb::engine
