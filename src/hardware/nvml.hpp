#pragma once
// The NVIDIA management library, loaded at run time. A loaded library stays loaded for the
// life of the process (it is never closed).
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hardware/nvml_abi.h"
#include "hardware/records.hpp"

namespace qb::hardware {

inline constexpr const char* kNvmlLibraryName = "libnvidia-ml.so.1";

// The entry points found in the library; a missing one is null and only its query fails.
struct NvmlLibrary {
  void* handle = nullptr;
  nvml::InitFn init = nullptr;
  nvml::ShutdownFn shutdown = nullptr;
  nvml::TextFn driver_version = nullptr;
  nvml::IntFn cuda_driver_version = nullptr;
  nvml::CountFn device_count = nullptr;
  nvml::HandleFn handle_by_index = nullptr;
  nvml::MemoryFn memory_info = nullptr;
  nvml::DeviceTextFn uuid = nullptr;
  nvml::DeviceTextFn name = nullptr;
  nvml::UtilFn utilization = nullptr;
  nvml::TempFn temperature = nullptr;
  nvml::PowerFn power = nullptr;
  nvml::CapabilityFn compute_capability = nullptr;
  nvml::ProcessesFn compute_processes = nullptr;
};

// Opens the library by name (a bare name follows the loader's search path) and initialises
// it. None when it cannot be opened, lacks nvmlInit_v2 or fails to initialise; what was
// opened is then closed again.
std::unique_ptr<const NvmlLibrary> load_nvml(const std::string& name = kNvmlLibraryName);

std::optional<std::string> nvml_driver_version(const NvmlLibrary& lib);
std::optional<std::int32_t> nvml_cuda_driver_version(const NvmlLibrary& lib);
unsigned nvml_device_count(const NvmlLibrary& lib);

// One entry per device index below count; appVramBytes only with a process set.
std::vector<GpuInfo> query_gpus(const NvmlLibrary& lib, unsigned count,
                                const std::set<std::uint32_t>* pids);
// Device memory used by the given processes; 0 when the listing fails.
std::uint64_t gpu_app_vram_bytes(const NvmlLibrary& lib, nvmlDevice_t dev,
                                 const std::set<std::uint32_t>& pids);

}  // namespace qb::hardware
