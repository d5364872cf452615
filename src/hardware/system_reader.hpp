#pragma once
// The system-information reader: CPU list, usage, memory totals and temperature sensors from
// the Linux /proc and /sys trees. The roots are injectable so tests read fixture trees.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qb::hardware {

struct Processor {
  std::string brand;  // as the system lists it (not cleaned)
  std::uint64_t freq_mhz = 0;
};

struct TempSensor {
  std::string label;
  float temp_c = 0.0f;
};

class SystemReader {
 public:
  explicit SystemReader(std::filesystem::path proc_root = "/proc",
                        std::filesystem::path sys_root = "/sys");

  // CPU list, brand, frequency and the system-wide usage since the previous refresh (the
  // first refresh has no baseline and measures 0).
  void refresh_cpu();
  // Physical memory totals.
  void refresh_memory();
  // A fresh list of temperature sensors, in hwmon number then temp number order.
  std::vector<TempSensor> sensors() const;

  const std::vector<Processor>& processors() const { return cpus_; }
  float cpu_usage() const { return usage_; }
  std::uint64_t total_memory() const { return mem_total_; }
  std::uint64_t available_memory() const { return mem_available_; }
  const std::filesystem::path& proc_root() const { return proc_; }

 private:
  struct CpuTimes {
    std::uint64_t total = 0;
    std::uint64_t idle = 0;
  };
  std::filesystem::path proc_, sys_;
  std::vector<Processor> cpus_;
  std::optional<CpuTimes> last_;
  float usage_ = 0.0f;
  std::uint64_t mem_total_ = 0, mem_available_ = 0;
};

// Reads a whole small file (the /proc and /sys files the reader uses); none when it cannot.
std::optional<std::string> read_small_file(const std::filesystem::path& path);

}  // namespace qb::hardware
