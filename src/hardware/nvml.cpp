/*
 * Binds the NVIDIA management library at run time and turns its C calls into the snapshot's GPU
 * values. load_nvml has to succeed first: it resolves the entry points into an NvmlLibrary, which
 * the query functions then take by const reference. Each query tests its entry point for null
 * before the call, and a failed query leaves an empty value, zero or the record's default, so one
 * missing function does not cost the other values. query_gpus walks the devices and uses
 * gpu_app_vram_bytes for the per-process share.
 */
#include "hardware/nvml.hpp"

#include <dlfcn.h>

#include <cstring>

#include "common/text.hpp"

namespace qb::hardware {
namespace {

template <class F>
F sym(void* h, const char* name) {
  // A name the library lacks gives a null pointer here. The cast checks nothing, so F must match
  // the C signature of the named function.
  return reinterpret_cast<F>(::dlsym(h, name));
}

// The library's texts are terminated here, whatever it wrote, then read lossily.
std::string buffer_text(const char* buf, std::size_t size) {
  // strnlen stops at size, so a text that fills the buffer without a terminator is not read past
  // its end.
  return text::lossy_utf8(std::string_view(buf, ::strnlen(buf, size)));
}

}  // namespace

std::unique_ptr<const NvmlLibrary> load_nvml(const std::string& name) {
  void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return nullptr;
  auto lib = std::make_unique<NvmlLibrary>();
  lib->handle = h;
  lib->init = sym<nvml::InitFn>(h, "nvmlInit_v2");
  // The only required entry point; the null test must come first because the second operand calls
  // it. The lookups below may each come back null.
  if (!lib->init || lib->init() != nvml::kSuccess) {
    ::dlclose(h);
    return nullptr;
  }
  lib->shutdown = sym<nvml::ShutdownFn>(h, "nvmlShutdown");
  lib->driver_version = sym<nvml::TextFn>(h, "nvmlSystemGetDriverVersion");
  lib->cuda_driver_version = sym<nvml::IntFn>(h, "nvmlSystemGetCudaDriverVersion_v2");
  lib->device_count = sym<nvml::CountFn>(h, "nvmlDeviceGetCount_v2");
  lib->handle_by_index = sym<nvml::HandleFn>(h, "nvmlDeviceGetHandleByIndex_v2");
  lib->memory_info = sym<nvml::MemoryFn>(h, "nvmlDeviceGetMemoryInfo_v2");
  lib->uuid = sym<nvml::DeviceTextFn>(h, "nvmlDeviceGetUUID");
  lib->name = sym<nvml::DeviceTextFn>(h, "nvmlDeviceGetName");
  lib->utilization = sym<nvml::UtilFn>(h, "nvmlDeviceGetUtilizationRates");
  lib->temperature = sym<nvml::TempFn>(h, "nvmlDeviceGetTemperature");
  lib->power = sym<nvml::PowerFn>(h, "nvmlDeviceGetPowerUsage");
  lib->compute_capability = sym<nvml::CapabilityFn>(h, "nvmlDeviceGetCudaComputeCapability");
  lib->compute_processes = sym<nvml::ProcessesFn>(h, "nvmlDeviceGetComputeRunningProcesses_v3");
  return lib;
}

std::optional<std::string> nvml_driver_version(const NvmlLibrary& lib) {
  if (!lib.driver_version) return std::nullopt;
  char buf[nvml::kDriverTextSize] = {};
  if (lib.driver_version(buf, sizeof buf) != nvml::kSuccess) return std::nullopt;
  return buffer_text(buf, sizeof buf);
}

std::optional<std::int32_t> nvml_cuda_driver_version(const NvmlLibrary& lib) {
  if (!lib.cuda_driver_version) return std::nullopt;
  int v = 0;
  if (lib.cuda_driver_version(&v) != nvml::kSuccess) return std::nullopt;
  return v;
}

unsigned nvml_device_count(const NvmlLibrary& lib) {
  unsigned n = 0;
  if (!lib.device_count || lib.device_count(&n) != nvml::kSuccess) return 0;
  return n;
}

std::uint64_t gpu_app_vram_bytes(const NvmlLibrary& lib, nvmlDevice_t dev,
                                 const std::set<std::uint32_t>& pids) {
  if (!lib.compute_processes) return 0;
  unsigned count = 0;
  // Sizing call: with no buffer and a count of 0, success means there is nothing to list, and
  // kInsufficientSize means count now holds the number needed.
  nvmlReturn_t rc = lib.compute_processes(dev, &count, nullptr);
  std::vector<nvmlProcessInfo_t> procs;
  // Processes may start between the sizing call and the fill: a few tries with room to spare.
  for (int attempt = 0; rc == nvml::kInsufficientSize && attempt < 3; ++attempt) {
    // count goes in as the capacity and comes back as the number of records. If 3 were needed, 7
    // are offered; if that is too few as well, the next try starts from the newly reported count.
    procs.assign(count + 4, nvmlProcessInfo_t{});
    count = static_cast<unsigned>(procs.size());
    rc = lib.compute_processes(dev, &count, procs.data());
  }
  if (rc != nvml::kSuccess) return 0;
  std::uint64_t sum = 0;
  // The second bound matters when the sizing call succeeded at once: procs is then still empty.
  for (unsigned i = 0; i < count && i < procs.size(); ++i) {
    if (!pids.contains(procs[i].pid)) continue;
    // The marker has all 64 bits set, so adding it would wrap the sum to one less than before.
    if (procs[i].usedGpuMemory != nvml::kNotAvailable) sum += procs[i].usedGpuMemory;
  }
  return sum;
}

std::vector<GpuInfo> query_gpus(const NvmlLibrary& lib, unsigned count,
                                const std::set<std::uint32_t>* pids) {
  std::vector<GpuInfo> out;
  out.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    GpuInfo g;
    g.index = i;
    nvmlDevice_t dev = nullptr;
    // A device without a handle still gets its entry, which keeps position and index equal in the
    // result.
    if (!lib.handle_by_index || lib.handle_by_index(i, &dev) != nvml::kSuccess) {
      if (pids) g.app_vram_bytes = 0;
      out.push_back(std::move(g));
      continue;
    }
    nvmlMemory_v2_t mem{};
    // The library reads the version field to learn the record's layout, so it must be set before
    // the call.
    mem.version = nvml::kMemoryV2Version;
    if (lib.memory_info && lib.memory_info(dev, &mem) == nvml::kSuccess) {
      g.vram_used_bytes = mem.used;
      g.vram_total_bytes = mem.total;
    }
    char buf[nvml::kDeviceTextSize] = {};
    if (lib.uuid && lib.uuid(dev, buf, sizeof buf) == nvml::kSuccess)
      g.uuid = buffer_text(buf, sizeof buf);
    // The buffer is shared with the UUID; clearing it keeps leftovers of that text out of the
    // name.
    std::memset(buf, 0, sizeof buf);
    if (lib.name && lib.name(dev, buf, sizeof buf) == nvml::kSuccess)
      g.name = buffer_text(buf, sizeof buf);
    nvmlUtilization_t util{};
    if (lib.utilization && lib.utilization(dev, &util) == nvml::kSuccess) g.util_pct = util.gpu;
    unsigned temp = 0;
    if (lib.temperature && lib.temperature(dev, nvml::kTemperatureGpu, &temp) == nvml::kSuccess)
      g.temp_c = temp;
    unsigned mw = 0;
    // The library reports milliwatts: 215500 becomes 215.5.
    if (lib.power && lib.power(dev, &mw) == nvml::kSuccess) g.power_w = mw / 1000.0;
    if (pids) g.app_vram_bytes = gpu_app_vram_bytes(lib, dev, *pids);
    int major = 0, minor = 0;
    if (lib.compute_capability && lib.compute_capability(dev, &major, &minor) == nvml::kSuccess)
      g.compute_capability = ComputeCapability{major, minor};
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace qb::hardware
