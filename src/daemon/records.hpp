#pragma once
// The records the daemon answers with, their strict readers and their writers.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace qb::daemon {

struct AccountingReceipt {
  std::string receiptId;
  std::uint64_t createdAt = 0;
  std::optional<std::string> instanceId;
  std::optional<std::string> modelId;
  std::optional<std::uint64_t> promptTokensTotal;
  std::optional<std::uint64_t> completionTokensTotal;
  std::optional<std::uint64_t> uptimeS;
  bool drainComplete = false;
  bool degraded = false;
  bool bestEffort = false;
  std::optional<std::string> reason;
};

struct StopResult {
  bool stopped = false;
  bool already = false;
  std::optional<AccountingReceipt> accounting;
};

struct DaemonStatus {
  bool running = false;
  bool starting = false;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> model;
  std::uint64_t uptimeS = 0;
  std::optional<std::int32_t> lastExitCode;
};

struct Footprint {
  std::uint64_t ramBytes = 0;
  std::uint64_t vramBytes = 0;
  std::vector<std::uint32_t> pids;
};

struct Started {
  std::optional<std::uint32_t> pid;
};

struct HealthInfo {
  std::optional<std::string> version;
};

// Readers over a parsed value; the error is the reader's message.
std::expected<AccountingReceipt, std::string> read_accounting_receipt(const SortedJson& v);
std::expected<StopResult, std::string> read_stop_result(const SortedJson& v);
std::expected<DaemonStatus, std::string> read_daemon_status(const SortedJson& v);
std::expected<Footprint, std::string> read_footprint(const SortedJson& v);
std::expected<Started, std::string> read_started(const SortedJson& v);
std::expected<HealthInfo, std::string> read_health_info(const SortedJson& v);

// Writers for command results and events, keys in declaration order.
Json write_accounting_receipt(const AccountingReceipt& r);
Json write_stop_result(const StopResult& r);  // {stopped, already, accounting (null when absent)}

}  // namespace qb::daemon
