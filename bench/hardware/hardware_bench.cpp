// How much a hardware snapshot costs on this machine: collect_hardware over the real /proc
// and /sys with the stand-in NVIDIA library (or the real one when installed), against a
// floor that only reads the three /proc files any reader must read.
#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "hardware/hardware.hpp"

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Figure {
  double calls_per_s;
  double cpu_us_per_call;
};

template <class F>
Figure measure(int calls, F&& f) {
  for (int i = 0; i < 20; ++i) f();  // warm the page cache and the library
  auto t0 = std::chrono::steady_clock::now();
  double c0 = cpu_seconds();
  for (int i = 0; i < calls; ++i) f();
  double c1 = cpu_seconds();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {calls / wall, (c1 - c0) / calls * 1e6};
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string lib = argc > 2 ? argv[2] : QB_FAKE_NVML;
  qb::hardware::HwSources src;
  src.load_nvml = [lib] { return qb::hardware::load_nvml(lib); };
  auto hw = qb::hardware::new_hw_state(std::move(src));
  std::size_t sink = 0;

  auto ours = measure(calls, [&] {
    auto s = qb::hardware::collect_hardware(*hw, std::nullopt, nullptr);
    sink += s.gpus.size() + s.cpu.cores;
  });
  auto json = measure(calls, [&] {
    auto s = qb::hardware::collect_hardware(*hw, std::nullopt, nullptr);
    sink += qb::dump_json(qb::hardware::to_json(s)).size();
  });
  auto floor = measure(calls, [&] {
    for (const char* f : {"/proc/stat", "/proc/meminfo", "/proc/cpuinfo"})
      sink += qb::hardware::read_small_file(f).value_or("").size();
  });

  auto s = qb::hardware::collect_hardware(*hw, std::nullopt, nullptr);
  fmt::print("machine: {} ({} logical cores), {} GPU(s) from {}\n", s.cpu.name, s.cpu.cores,
             s.gpus.size(), hw->nvml ? lib : std::string("no NVIDIA library"));
  auto row = [](const char* what, const Figure& f) {
    fmt::print("{:<34} {:>9.0f} calls/s  {:>8.1f} us CPU/call  {:.4f}% of a core at 1/s\n", what,
               f.calls_per_s, f.cpu_us_per_call, f.cpu_us_per_call / 1e6 * 100.0);
  };
  row("collect_hardware", ours);
  row("collect_hardware + JSON text", json);
  row("floor: read stat, meminfo, cpuinfo", floor);
  fmt::print("ratio snapshot+JSON / floor (CPU per call): {:.2f}\n",
             json.cpu_us_per_call / floor.cpu_us_per_call);
  return sink == 0xFFFFFFFF ? 1 : 0;
}
