#pragma once
// Managed states whose owners come in later steps: start-up creates them empty.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "download/downloads.hpp"

namespace qb::app {

// The installable update found by the last update check.
struct PendingUpdate {
  std::mutex mu;
  std::optional<Json> update;
};

// The hardware module's reader state.
struct HwState {
  std::mutex mu;
};

// Running downloads by model id.
using DownloadState = download::DownloadState;

// Running conversions by model id.
struct ConvertState {
  std::mutex mu;
  std::map<std::string, Json> running;
};

}  // namespace qb::app
