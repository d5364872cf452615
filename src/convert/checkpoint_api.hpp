#pragma once
// The daemon's checkpoint job endpoints: start, status and cancel.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "daemon/client.hpp"
#include "daemon/records.hpp"

namespace qb::convert {

struct CheckpointJob {
  std::string id;
  std::string state;  // "running", "done", "cancelled", or a failure word
  std::optional<std::int32_t> exitCode;
};

struct CheckpointStatus {
  std::optional<CheckpointJob> job;  // absent or null: none
};

std::expected<CheckpointStatus, std::string> read_checkpoint_status(const SortedJson& v);

// POST /checkpoint/start {args, id}; the answer's pid is not used.
std::expected<daemon::Started, std::string> daemon_checkpoint_start(
    const daemon::DaemonClient& c, const std::string& id, const std::vector<std::string>& args);
std::expected<CheckpointStatus, std::string> daemon_checkpoint_status(
    const daemon::DaemonClient& c);
// Callers ignore the outcome.
std::expected<void, std::string> daemon_checkpoint_cancel(const daemon::DaemonClient& c,
                                                          const std::string& id);

}  // namespace qb::convert
