#pragma once
// The few NVIDIA management library types and entry points the hardware snapshot uses,
// declared from the library's documented C ABI (no vendor header is available or copied).
#include <cstdint>

extern "C" {

using nvmlReturn_t = int;  // 0 is success
using nvmlDevice_t = struct qbNvmlDevice*;

// The version-2 memory record; its version field must be sizeof | 2 << 24.
struct nvmlMemory_v2_t {
  unsigned int version;
  unsigned long long total;
  unsigned long long reserved;
  unsigned long long free;
  unsigned long long used;
};

struct nvmlUtilization_t {
  unsigned int gpu;
  unsigned int memory;
};

// One record of the _v3 compute process listing.
struct nvmlProcessInfo_t {
  unsigned int pid;
  unsigned long long usedGpuMemory;
  unsigned int gpuInstanceId;
  unsigned int computeInstanceId;
};

}  // extern "C"

namespace qb::hardware::nvml {

inline constexpr nvmlReturn_t kSuccess = 0;
inline constexpr nvmlReturn_t kUninitialized = 1;
inline constexpr nvmlReturn_t kInvalidArgument = 2;
inline constexpr nvmlReturn_t kInsufficientSize = 7;
inline constexpr nvmlReturn_t kArgumentVersionMismatch = 25;
inline constexpr unsigned int kMemoryV2Version =
    static_cast<unsigned int>(sizeof(nvmlMemory_v2_t)) | (2u << 24);
static_assert(sizeof(nvmlMemory_v2_t) == 40 && kMemoryV2Version == 0x02000028u);
static_assert(sizeof(nvmlProcessInfo_t) == 24);
// A process whose memory the driver does not report.
inline constexpr unsigned long long kNotAvailable = ~0ull;
inline constexpr int kTemperatureGpu = 0;
// Text buffer sizes: device name and UUID, driver version.
inline constexpr unsigned int kDeviceTextSize = 96;
inline constexpr unsigned int kDriverTextSize = 80;

using InitFn = nvmlReturn_t (*)();
using ShutdownFn = nvmlReturn_t (*)();
using TextFn = nvmlReturn_t (*)(char*, unsigned int);
using IntFn = nvmlReturn_t (*)(int*);
using CountFn = nvmlReturn_t (*)(unsigned int*);
using HandleFn = nvmlReturn_t (*)(unsigned int, nvmlDevice_t*);
using MemoryFn = nvmlReturn_t (*)(nvmlDevice_t, nvmlMemory_v2_t*);
using DeviceTextFn = nvmlReturn_t (*)(nvmlDevice_t, char*, unsigned int);
using UtilFn = nvmlReturn_t (*)(nvmlDevice_t, nvmlUtilization_t*);
using TempFn = nvmlReturn_t (*)(nvmlDevice_t, int, unsigned int*);
using PowerFn = nvmlReturn_t (*)(nvmlDevice_t, unsigned int*);
using CapabilityFn = nvmlReturn_t (*)(nvmlDevice_t, int*, int*);
using ProcessesFn = nvmlReturn_t (*)(nvmlDevice_t, unsigned int*, nvmlProcessInfo_t*);

}  // namespace qb::hardware::nvml
