#pragma once
// The hardware snapshot's records and their JSON form (keys in the page's order).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace qb::hardware {

struct CpuInfo {
  std::string name;
  float util_pct = 0.0f;
  std::uint64_t freq_mhz = 0;
  std::optional<float> temp_c;
  std::uint64_t cores = 0;
};

struct RamInfo {
  std::uint64_t used_bytes = 0;
  std::uint64_t total_bytes = 0;
};

struct ComputeCapability {
  std::int32_t major = 0;
  std::int32_t minor = 0;
};

struct GpuInfo {
  std::uint32_t index = 0;
  std::string uuid;
  std::string name = "GPU";
  std::uint64_t vram_used_bytes = 0;
  std::uint64_t vram_total_bytes = 0;
  std::uint32_t util_pct = 0;
  std::optional<std::uint32_t> temp_c;
  std::optional<double> power_w;
  std::optional<std::uint64_t> app_vram_bytes;
  std::optional<ComputeCapability> compute_capability;
};

struct AppUsage {
  std::uint64_t ram_bytes = 0;
  std::uint64_t vram_bytes = 0;
};

struct HardwareSnapshot {
  CpuInfo cpu;
  RamInfo ram;
  std::vector<GpuInfo> gpus;
  std::optional<AppUsage> app;
  // The daemon did not answer in time: app is not known (rather than none).
  bool app_unavailable = false;
  std::optional<std::string> driver_version;
  std::optional<std::int32_t> cuda_driver_version;
};

Json to_json(const HardwareSnapshot& s);
Json to_json(const GpuInfo& g);

}  // namespace qb::hardware
