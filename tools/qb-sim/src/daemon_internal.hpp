// What the daemon's parts share: the engine run and checkpoint job records, body decoding.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "daemon.hpp"

namespace qbsim {

struct Daemon::EngineRun {
  pid_t pid = -1;
  std::string model, model_id, instance_id, state_file;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  int stdin_fd = -1;
  bool ended = false;
  int exit_code = 0;
  std::string stop_reason;  // "stop", "force-stop", "shutdown"; empty: it ended by itself
  bool force = false;
  bool term_sent = false;
  std::optional<nlohmann::ordered_json> receipt;
  std::string spawn_error;
};

struct Daemon::CheckpointJob {
  std::string id;
  std::string state = "running";
  std::optional<int> exit_code;
  pid_t pid = -1;
  bool cancel_requested = false;
  std::optional<nlohmann::json> result;  // the converter's own final state line
};

// The body as JSON; an empty body is an empty object.
std::expected<nlohmann::json, std::string> body_json(const Request& r);

}  // namespace qbsim
