#pragma once
// Whether a newer engine is published: the wheel names resolved now against the names
// recorded at the last install (the wheels marker), else against the daemon's version.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "engine_install/wheels.hpp"

namespace qb::engine_install {

struct EngineUpdateStatus {
  bool known = false;
  bool update_available = false;
  std::vector<std::string> installed;
  std::vector<std::string> latest;
};
Json write_engine_update_status(const EngineUpdateStatus& s);  // keys in that order

// <local data dir>/Quillberg/desktop-engine-wheels.txt.
std::optional<std::filesystem::path> wheels_marker_path();
// The runtime and kernel-cache names: the first two non-empty trimmed lines of the UTF-8
// file; none when missing, unreadable, not UTF-8 or with fewer lines.
std::optional<std::pair<std::string, std::string>> read_wheels_marker();
// Writes "{runtime}\n{kernel}\n", creating the folder.
std::expected<void, std::string> write_wheels_marker(std::string_view runtime,
                                                     std::string_view kernel);

// Whether the engine version v is the one these two wheel names carry.
bool version_matches_wheels(std::string_view v, std::string_view runtime, std::string_view kernel);

struct UpdateCheckSources {
  std::function<std::expected<EngineWheels, std::string>()> resolve;
  std::function<std::optional<std::string>()> engine_version;  // the daemon's /health
};
// Never fails: what cannot be compared is `known` false.
EngineUpdateStatus check_engine_update(const UpdateCheckSources& src);

}  // namespace qb::engine_install
