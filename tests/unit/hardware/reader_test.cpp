// The system-information reader and the local-engine /proc walk over fixture trees.
#include <gtest/gtest.h>

#include "fixture_tree.hpp"
#include "hardware/hardware.hpp"

namespace {

using namespace qb::hardware;
using qb::testing::FixtureTree;

// Two processor blocks with different clocks. The tests expect two cores and 3000 MHz, so the
// first block's 3000.125 is taken with its fraction dropped, not the second block's 5500 or an
// average. The double space in the model name gives the brand cleaning something to collapse.
constexpr std::string_view kCpuinfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM)  i9-13900K\n"
    "cpu MHz\t\t: 3000.125\n\nprocessor\t: 1\nmodel name\t: Intel(R) Core(TM)  i9-13900K\n"
    "cpu MHz\t\t: 5500.000\n\n";

void write_system(const FixtureTree& t) {
  t.write("proc/cpuinfo", kCpuinfo);
  // The aggregate line sums to 1000 jiffies, 800 of them idle (700) or iowait (100). The second
  // sample in ReadsFixtureTree is measured against these sums, so change both together.
  t.write("proc/stat", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n");
  // Used memory is total less available: 16000 - 6000 = 10000 kB. MemFree is set to 1 so that a
  // reader subtracting it instead would give 15999 and fail.
  t.write("proc/meminfo", "MemTotal:       16000 kB\nMemFree:  1 kB\nMemAvailable:    6000 kB\n");
  t.write("sys/class/hwmon/hwmon0/name", "acpitz\n");
  t.write("sys/class/hwmon/hwmon0/temp1_input", "30000\n");
  t.write("sys/class/hwmon/hwmon2/name", "k10temp\n");
  t.write("sys/class/hwmon/hwmon2/temp1_input", "61000\n");
  t.write("sys/class/hwmon/hwmon2/temp1_label", "Tctl\n");
  // This chip has a name but no temp input, so it can supply no reading.
  t.write("sys/class/hwmon/hwmon10/name", "coretemp\n");
  t.write("sys/class/hwmon/hwmon1/name", "coretemp\n");
  t.write("sys/class/hwmon/hwmon1/temp1_input", "45700\n");
  t.write("sys/class/hwmon/hwmon1/temp1_label", "PaCkAgE id 0\n");
}

// The null NVML library keeps the host's own GPU and driver out of the results. The state reads
// the tree again on later collections, so the tree must outlive it.
std::unique_ptr<HwState> state_over(const FixtureTree& t) {
  HwSources src;
  src.proc_root = t.path("proc");
  src.sys_root = t.path("sys");
  src.load_nvml = [] { return std::unique_ptr<const NvmlLibrary>(); };
  return new_hw_state(std::move(src));
}

// Only the exact-case marks are removed, and runs of whitespace, Unicode spaces included, become
// one space with the ends trimmed. A brand made of marks alone ends up empty.
TEST(CpuBrand, CleanedInOrder) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"Intel(R) Core(TM)  i9-13900K", "Intel Core i9-13900K"},
      {"  AMD Ryzen 9 7950X 16-Core Processor   ", "AMD Ryzen 9 7950X 16-Core Processor"},
      {"Intel(r) Core(tm) i5", "Intel(r) Core(tm) i5"},
      {"A\u00a0B\u3000\tC", "A B C"},
      {"(R)(TM)", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_cpu_brand(c.in), c.out) << c.in;
}

TEST(Snapshot, ReadsFixtureTree) {
  FixtureTree t("tree");
  write_system(t);
  auto s = state_over(t);
  auto first = collect_hardware(*s, std::nullopt, nullptr);
  EXPECT_EQ(first.cpu.name, "Intel Core i9-13900K");
  EXPECT_EQ(first.cpu.freq_mhz, 3000u);
  EXPECT_EQ(first.cpu.cores, 2u);
  EXPECT_EQ(first.cpu.util_pct, 0.0f);  // no baseline yet
  EXPECT_EQ(first.ram.total_bytes, 16000u * 1024);
  EXPECT_EQ(first.ram.used_bytes, 10000u * 1024);
  // Order is hwmon number then temp number: the capitalised "package" label wins.
  ASSERT_TRUE(first.cpu.temp_c);
  // Inputs are in millidegrees: 45700 becomes 45.7. hwmon2's Tctl at 61 also qualifies but comes
  // later.
  EXPECT_FLOAT_EQ(*first.cpu.temp_c, 45.7f);

  // Second sample: 1000 more jiffies, 200 of them idle or iowait.
  t.write("proc/stat", "cpu  500 0 500 850 150 0 0 0 0 0\n");
  // Must use the same state as the first call, which left the baseline there: (1000 - 200) / 1000
  // gives 80 %.
  auto second = collect_hardware(*s, AppUsage{1, 2}, nullptr);
  EXPECT_FLOAT_EQ(second.cpu.util_pct, 80.0f);
  ASSERT_TRUE(second.app);
  EXPECT_EQ(second.app->vram_bytes, 2u);

  auto j = qb::dump_json(to_json(second));
  // Checks the text, not just the values: 80 keeps its decimal, and the float 45.7 must not print
  // the extra digits it gains when widened to double.
  EXPECT_NE(j.find(R"("utilPct":80.0,"freqMhz":3000,"tempC":45.7,"cores":2)"), std::string::npos)
      << j;
  EXPECT_NE(
      j.find(
          R"("gpus":[],"app":{"ramBytes":1,"vramBytes":2},"appUnavailable":false,"driverVersion":null,)"
          R"("cudaDriverVersion":null})"),
      std::string::npos)
      << j;
}

// Without "model name" and "cpu MHz", the name comes from "Hardware" and the clock from cpufreq,
// in kHz: 1800000 becomes 1800 MHz.
TEST(Snapshot, SensorRulesAndFallbacks) {
  FixtureTree t("sensors");
  t.write("proc/cpuinfo", "processor : 0\nHardware : Raspberry Pi 4\n");
  t.write("sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "1800000\n");
  t.write("sys/class/hwmon/hwmon0/name", "acpitz\n");
  t.write("sys/class/hwmon/hwmon0/temp1_input", "30000\n");
  t.write("sys/class/hwmon/hwmon0/temp2_input", "notanumber\n");
  t.write("sys/class/hwmon/hwmon3/name", "k10temp\n");
  t.write("sys/class/hwmon/hwmon3/temp2_input", "61500\n");
  t.write("sys/class/hwmon/hwmon3/temp2_label", "Tctl\n");
  auto s = state_over(t);
  {
    // The reader is used directly here, so its mutex is held; the block releases it before
    // collect_hardware runs.
    std::lock_guard lk(s->system_reader_mu);
    auto sensors = s->system_reader.sensors();
    // The unparsable temp2 is dropped. An input without a label is named from its chip and number.
    ASSERT_EQ(sensors.size(), 2u);
    EXPECT_EQ(sensors[0].label, "acpitz temp1");
    EXPECT_EQ(sensors[1].label, "Tctl");
  }
  auto snap = collect_hardware(*s, std::nullopt, nullptr);
  EXPECT_EQ(snap.cpu.name, "Raspberry Pi 4");
  EXPECT_EQ(snap.cpu.freq_mhz, 1800u);
  ASSERT_TRUE(snap.cpu.temp_c);
  EXPECT_FLOAT_EQ(*snap.cpu.temp_c, 61.5f);

  // acpitz still reads 30 degrees, but it is no fallback: without a CPU sensor the temperature is
  // empty.
  std::filesystem::remove_all(t.path("sys/class/hwmon/hwmon3"));
  EXPECT_FALSE(collect_hardware(*s, std::nullopt, nullptr).cpu.temp_c);
}

TEST(Snapshot, EmptyTreeGivesDefaults) {
  FixtureTree t("empty");
  auto s = state_over(t);
  auto j = to_json(collect_hardware(*s, std::nullopt, nullptr));
  // The whole text is compared, so key order counts too. Missing numbers become zero, while a
  // missing temperature, app or version is null.
  EXPECT_EQ(
      qb::dump_json(j),
      R"({"cpu":{"name":"","utilPct":0.0,"freqMhz":0,"tempC":null,"cores":0},)"
      R"("ram":{"usedBytes":0,"totalBytes":0},"gpus":[],"app":null,"appUnavailable":false,"driverVersion":null,)"
      R"("cudaDriverVersion":null})");
}

TEST(LocalEngine, ProcessGroupAndMemory) {
  FixtureTree t("proc");
  // The command name may hold ") " itself; the group is the third field after the last ")".
  t.write("proc/100/stat", "100 (qb serve) S 1 100 100 0 -1\n");
  t.write("proc/101/stat", "101 (we) ird) R 100 100 100 0\n");
  t.write("proc/102/stat", "102 (other) S 1 102 102\n");
  t.write("proc/103/stat", "garbage without parens\n");
  // Its group is 100, but the folder name is not a number, so pid 1 must not appear in the result.
  t.write("proc/self/stat", "1 (x) S 1 100 100\n");
  t.write("proc/100/smaps_rollup", "Rss: 900 kB\nPss:  400 kB\n");
  // An unreadable Pss falls back to VmRSS in status, where a leading plus is accepted: 250 kB.
  t.write("proc/101/smaps_rollup", "Pss: x kB\n");
  t.write("proc/101/status", "Name: we\nVmRSS:\t  +250 kB\n");
  // With no smaps_rollup and a negative VmRSS, the result is 0, as for a process that does not
  // exist.
  t.write("proc/102/status", "VmRSS: -1 kB\n");
  auto pids = engine_group_pids(100, t.path("proc"));
  EXPECT_EQ(pids, (std::set<std::uint32_t>{100, 101}));
  EXPECT_EQ(process_memory_bytes(100, t.path("proc")), 400u * 1024);
  EXPECT_EQ(process_memory_bytes(101, t.path("proc")), 250u * 1024);
  EXPECT_EQ(process_memory_bytes(102, t.path("proc")), 0u);
  EXPECT_EQ(process_memory_bytes(999, t.path("proc")), 0u);
  EXPECT_TRUE(engine_group_pids(100, t.path("missing")).empty());

  // The whole local branch: app is the group's memory, appVramBytes 0 without a GPU list.
  HwSources src;
  src.proc_root = t.path("proc");
  src.sys_root = t.path("sys");
  src.load_nvml = [] { return std::unique_ptr<const NvmlLibrary>(); };
  auto s = new_hw_state(std::move(src));
  EngineSource eng;
  eng.local_engine_pid = 100;
  auto snap = take_hardware_snapshot(*s, eng);
  ASSERT_TRUE(snap.app);
  // 400 kB of Pss for 100 plus 250 kB of VmRSS for 101; 102 is in another group.
  EXPECT_EQ(snap.app->ram_bytes, 650u * 1024);
  EXPECT_EQ(snap.app->vram_bytes, 0u);
}

}  // namespace
