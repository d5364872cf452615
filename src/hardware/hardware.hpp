#pragma once
// The hardware snapshot the page polls about once a second: CPU, memory, NVIDIA GPUs and
// the engine's own memory.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hardware/nvml.hpp"
#include "hardware/records.hpp"
#include "hardware/system_reader.hpp"

namespace qb::hardware {

using Clock = std::chrono::steady_clock;
using NvmlLoader = std::function<std::unique_ptr<const NvmlLibrary>()>;

// A missing library is tried again at most this often (whole seconds).
inline constexpr std::chrono::seconds kNvmlRetry{30};

// What new_hw_state reads from; the defaults are the real system.
struct HwSources {
  std::filesystem::path proc_root = "/proc";
  std::filesystem::path sys_root = "/sys";
  NvmlLoader load_nvml;                    // empty: load_nvml(kNvmlLibraryName)
  std::function<Clock::time_point()> now;  // empty: the steady clock
};

// Managed state, one per process. Lock order: system_reader_mu, then nvml_mu (taken inside
// the first, released before it). Nothing else takes either lock, and no request, process
// walk or wait happens under them.
struct HwState {
  std::mutex system_reader_mu;
  SystemReader system_reader;  // REQUIRES: system_reader_mu held

  std::mutex nvml_mu;
  std::unique_ptr<const NvmlLibrary> nvml;  // REQUIRES: nvml_mu held; never released
  Clock::time_point nvml_tried_at;          // REQUIRES: nvml_mu held

  // The daemon's part of a snapshot: one request at a time, on a thread of its own, so that
  // a daemon that does not answer holds up no snapshot longer than daemon_wait.
  struct DaemonPart {
    std::mutex mu;
    std::condition_variable cv;
    bool in_flight = false;         // REQUIRES: mu held
    Clock::time_point started;      // REQUIRES: mu held; of the request in flight
    std::uint64_t answered = 0;     // REQUIRES: mu held; requests answered so far
    std::optional<AppUsage> usage;  // REQUIRES: mu held; from the last answer
  };
  std::shared_ptr<DaemonPart> daemon_part = std::make_shared<DaemonPart>();
  // How long after its request a snapshot waits for the daemon's part; later, the part is
  // reported unavailable (and the request goes on, for the snapshots after).
  std::chrono::milliseconds daemon_wait{1500};

  // Fixed at creation.
  std::filesystem::path proc_root;
  NvmlLoader load;
  std::function<Clock::time_point()> now;
};

// An empty reader and one load attempt, nvml_tried_at set just after it.
std::unique_ptr<HwState> new_hw_state(HwSources sources = {});

// Fills the snapshot under the two locks, with app set to the given usage; appVramBytes is
// reported only when a process set is given.
HardwareSnapshot collect_hardware(HwState& s, std::optional<AppUsage> usage,
                                  const std::set<std::uint32_t>* pids);

// The engine's memory as the daemon reports it.
struct EngineFootprint {
  std::uint64_t ram_bytes = 0;
  std::uint64_t vram_bytes = 0;
  std::vector<std::uint32_t> pids;
};

// Where the engine's memory comes from: the daemon's metrics when there is a client (asked
// by a snapshot when no request is in flight, never under a lock; a snapshot waits for it at
// most daemon_wait after it was asked), else an engine this process started.
struct EngineSource {
  std::function<std::expected<EngineFootprint, std::string>()> daemon_metrics;
  std::optional<std::uint32_t> local_engine_pid;
};

// The body of hardware_snapshot. Never fails.
HardwareSnapshot take_hardware_snapshot(HwState& s, const EngineSource& engine);

// The local-engine branch: the processes of the engine's process group, and one process's
// memory (PSS, else RSS, else 0), both from the given /proc root.
std::set<std::uint32_t> engine_group_pids(std::uint32_t engine_pid,
                                          const std::filesystem::path& proc_root = "/proc");
std::uint64_t process_memory_bytes(std::uint32_t pid,
                                   const std::filesystem::path& proc_root = "/proc");

// "(R)" and "(TM)" removed (upper case only), white space runs folded to one space.
std::string clean_cpu_brand(std::string_view brand);

}  // namespace qb::hardware
