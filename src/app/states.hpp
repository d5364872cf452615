#pragma once
// Managed states whose owners come in later steps: start-up creates them empty.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.hpp"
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

// Running conversions by model id.
struct ConvertState {
  std::mutex mu;
  std::map<std::string, Json> running;
};

}  // namespace qb::app
