#pragma once
// Managed states whose owners come in later steps: start-up creates them empty.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "convert/convert.hpp"
#include "hardware/hardware.hpp"

namespace qb::app {

// The installable update found by the last update check.
struct PendingUpdate {
  std::mutex mu;
  std::optional<Json> update;
};

// The hardware snapshot's reader and NVIDIA library (two locks, in that order).
using HwState = hardware::HwState;

// Running downloads by model id.
struct DownloadState {
  std::mutex mu;
  std::map<std::string, Json> running;
};

// Running conversions by model id; shared with their worker threads, which outlive a command.
struct ConvertState {
  std::shared_ptr<convert::ConvertJobs> jobs = std::make_shared<convert::ConvertJobs>();
};

}  // namespace qb::app
