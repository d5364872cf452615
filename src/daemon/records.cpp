/*
 * Converts parsed daemon answers into typed records, and turns receipts and stop results back into
 * JSON. A read function pulls its fields through one RecordReader without checking after each,
 * because the reader keeps the first error; finish then returns either that error or the record. A
 * stop result nests a receipt, so its reader and writer call the receipt's own.
 */
#include "daemon/records.hpp"

#include "daemon/record_reader.hpp"

namespace qb::daemon {
namespace {

// Call it after the last field is read, or a later error is lost. On an error the partly filled
// value is dropped.
template <class T>
std::expected<T, std::string> finish(const RecordReader& r, T value) {
  if (r.error()) return std::unexpected(*r.error());
  return value;
}

}  // namespace

std::expected<AccountingReceipt, std::string> read_accounting_receipt(const SortedJson& v) {
  RecordReader r(v, "AccountingReceipt");
  AccountingReceipt a;
  a.receiptId = r.string("receiptId");
  // An absent time reads as 0, so a caller can't tell it from a sent 0.
  a.createdAt = r.u64("createdAt", 0);
  a.instanceId = r.nullable_string("instanceId");
  a.modelId = r.nullable_string("modelId");
  a.promptTokensTotal = r.nullable_u64("promptTokensTotal");
  a.completionTokensTotal = r.nullable_u64("completionTokensTotal");
  a.uptimeS = r.nullable_u64("uptimeS");
  a.drainComplete = r.boolean("drainComplete", false);
  a.degraded = r.boolean("degraded", false);
  a.bestEffort = r.boolean("bestEffort", false);
  a.reason = r.nullable_string("reason");
  return finish(r, std::move(a));
}

std::expected<StopResult, std::string> read_stop_result(const SortedJson& v) {
  RecordReader r(v, "StopResult");
  StopResult s;
  // nullopt makes this key required, while a missing already just reads as false.
  s.stopped = r.boolean("stopped", std::nullopt);
  s.already = r.boolean("already", false);
  // Absent and null both leave accounting empty; any other value must read as a receipt.
  if (const SortedJson* acc = r.member("accounting"); acc && !acc->is_null()) {
    auto receipt = read_accounting_receipt(*acc);
    // The nested error passes to the outer reader, where an earlier one, such as a missing
    // stopped, still wins.
    if (!receipt)
      r.fail(receipt.error());
    else
      s.accounting = std::move(*receipt);
  }
  return finish(r, std::move(s));
}

std::expected<DaemonStatus, std::string> read_daemon_status(const SortedJson& v) {
  RecordReader r(v, "DaemonStatus");
  DaemonStatus s;
  s.running = r.boolean("running", std::nullopt);
  s.starting = r.boolean("starting", false);
  s.pid = r.nullable_u32("pid");
  s.model = r.nullable_string("model");
  s.uptimeS = r.u64("uptimeS", 0);
  s.lastExitCode = r.nullable_i32("lastExitCode");
  return finish(r, std::move(s));
}

std::expected<Footprint, std::string> read_footprint(const SortedJson& v) {
  RecordReader r(v, "Footprint");
  Footprint f;
  // Both sizes are required, so a missing one is an error and doesn't pass for zero bytes.
  f.ramBytes = r.u64("ramBytes", std::nullopt);
  f.vramBytes = r.u64("vramBytes", std::nullopt);
  f.pids = r.u32_list("pids");
  return finish(r, std::move(f));
}

std::expected<Started, std::string> read_started(const SortedJson& v) {
  RecordReader r(v, "Started");
  Started s;
  s.pid = r.nullable_u32("pid");
  return finish(r, s);
}

std::expected<HealthInfo, std::string> read_health_info(const SortedJson& v) {
  RecordReader r(v, "HealthInfo");
  HealthInfo h;
  h.version = r.nullable_string("version");
  return finish(r, std::move(h));
}

Json write_accounting_receipt(const AccountingReceipt& a) {
  Json j = Json::object();
  j["receiptId"] = a.receiptId;
  j["createdAt"] = a.createdAt;
  // An empty optional becomes null, so the key is written either way.
  j["instanceId"] = json_or_null(a.instanceId);
  j["modelId"] = json_or_null(a.modelId);
  j["promptTokensTotal"] = json_or_null(a.promptTokensTotal);
  j["completionTokensTotal"] = json_or_null(a.completionTokensTotal);
  j["uptimeS"] = json_or_null(a.uptimeS);
  j["drainComplete"] = a.drainComplete;
  j["degraded"] = a.degraded;
  j["bestEffort"] = a.bestEffort;
  j["reason"] = json_or_null(a.reason);
  return j;
}

Json write_stop_result(const StopResult& s) {
  Json j = Json::object();
  j["stopped"] = s.stopped;
  j["already"] = s.already;
  j["accounting"] = json_or_null(s.accounting, write_accounting_receipt);
  return j;
}

}  // namespace qb::daemon
