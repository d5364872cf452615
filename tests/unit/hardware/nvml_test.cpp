// The NVIDIA library loader and queries against our fake libnvidia-ml.so.1, and the
// 30-second reload rule with a fake clock.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "build_paths.hpp"
#include "fixture_tree.hpp"
#include "hardware/hardware.hpp"

namespace {

using namespace qb::hardware;
using qb::Json;
using qb::testing::FixtureTree;

// The fake's control API, reached through the same loaded instance the product uses.
struct FakeNvml {
  void (*load)(const char*) = nullptr;
  void (*reset)() = nullptr;
  int (*calls)(const char*) = nullptr;
  int (*last_sensor)() = nullptr;
  // Opening a library that is already loaded returns the same instance, so a scenario set here is
  // what load_nvml's queries see. The handle is never closed, which keeps that instance and its
  // state alive between tests. If loading fails the pointers stay null, and SetUp stops the test
  // before one is called.
  FakeNvml() {
    void* h = ::dlopen(std::string(QB_FAKE_NVML).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return;
    load = reinterpret_cast<void (*)(const char*)>(::dlsym(h, "fake_nvml_load_scenario"));
    reset = reinterpret_cast<void (*)()>(::dlsym(h, "fake_nvml_reset"));
    calls = reinterpret_cast<int (*)(const char*)>(::dlsym(h, "fake_nvml_call_count"));
    last_sensor = reinterpret_cast<int (*)()>(::dlsym(h, "fake_nvml_last_temperature_sensor"));
  }
  void scenario(const char* json) {
    // The reset comes first so that the call counts a test checks start with its own scenario.
    reset();
    load(json);
  }
};

FakeNvml& fake() {
  // The library is opened on first use and shared by all tests in the process.
  static FakeNvml f;
  return f;
}

class Nvml : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake().load) << "fake library not loadable: " << QB_FAKE_NVML;
  }
  // Builds a state whose outside inputs are all under the test's control: the two system trees, a
  // loader that counts its calls, and the clock. The lambdas hold the fixture's address, so the
  // state must not outlive the fixture.
  std::unique_ptr<HwState> state(std::string lib = QB_FAKE_NVML) {
    HwSources src;
    src.proc_root = tree_.path("proc");
    src.sys_root = tree_.path("sys");
    src.load_nvml = [this, lib] {
      ++loads_;
      return load_nvml(lib);
    };
    src.now = [this] { return now_.load(); };
    return new_hw_state(std::move(src));
  }
  // Keeps only the GPU list and the two versions, since processor and memory figures are not what
  // these tests compare. With pids null every appVramBytes is null.
  std::string gpus_json(HwState& s, const std::set<std::uint32_t>* pids = nullptr) {
    auto snap = collect_hardware(s, std::nullopt, pids);
    Json j = to_json(snap);
    return qb::dump_json(Json{
        {"gpus", j["gpus"]}, {"driver", j["driverVersion"]}, {"cuda", j["cudaDriverVersion"]}});
  }
  FixtureTree tree_{"nvml"};
  // Atomic, as is the clock, because the overlapping test loads and reads the time on several
  // threads at once.
  std::atomic<int> loads_{0};
  // Time stands still unless a test moves it, so the 30-second rule is tested without waiting.
  std::atomic<Clock::time_point> now_{Clock::time_point(std::chrono::hours(100))};
};

// Each row feeds the fake one scenario and compares the resulting JSON. Power is given in
// milliwatts and reported in watts, so 87500 becomes 87.5. A failed query costs only its own
// field, which falls back to 0, null, an empty uuid or the name "GPU", and a device without a
// handle keeps its place in the list, so index 1 stays 1.
TEST_F(Nvml, Scenarios) {
  struct Case {
    const char* name;
    const char* scenario;
    const char* expected;
  } cases[] = {
      {"no GPU", R"({"driver":"550.1","cuda":12040,"devices":[]})",
       R"({"gpus":[],"driver":"550.1","cuda":12040})"},
      {"one GPU",
       R"({"driver":"575.51.03","cuda":13000,"devices":[{"uuid":"GPU-1","name":"RTX A",
          "memory":{"used":1000,"total":8000},"util":37,"temp":66,"power":87500,"cc":[8,9]}]})",
       R"({"gpus":[{"index":0,"uuid":"GPU-1","name":"RTX A","vramUsedBytes":1000,)"
       R"("vramTotalBytes":8000,"utilPct":37,"tempC":66,"powerW":87.5,"appVramBytes":null,)"
       R"("computeCapability":{"major":8,"minor":9}}],"driver":"575.51.03","cuda":13000})"},
      {"queries failing",
       R"({"driver":{"error":3},"cuda":{"error":3},"devices":[{"uuid":{"error":3},
          "name":{"error":3},"memory":{"error":3},"util":{"error":3},"temp":{"error":3},
          "power":{"error":3},"cc":{"error":3}}]})",
       R"({"gpus":[{"index":0,"uuid":"","name":"GPU","vramUsedBytes":0,"vramTotalBytes":0,)"
       R"("utilPct":0,"tempC":null,"powerW":null,"appVramBytes":null,)"
       R"("computeCapability":null}],"driver":null,"cuda":null})"},
      {"second handle failing",
       R"({"devices":[{"uuid":"GPU-a","name":"A","util":1,"temp":2,"power":3000,"cc":[7,5],
          "memory":{"used":1,"total":2}},{"handle_error":3}]})",
       R"({"gpus":[{"index":0,"uuid":"GPU-a","name":"A","vramUsedBytes":1,"vramTotalBytes":2,)"
       R"("utilPct":1,"tempC":2,"powerW":3.0,"appVramBytes":null,)"
       R"("computeCapability":{"major":7,"minor":5}},{"index":1,"uuid":"","name":"GPU",)"
       R"("vramUsedBytes":0,"vramTotalBytes":0,"utilPct":0,"tempC":null,"powerW":null,)"
       R"("appVramBytes":null,"computeCapability":null}],"driver":"550.54.14","cuda":12040})"},
      {"count failing", R"({"count":{"error":3},"devices":[{"uuid":"x"}]})",
       R"({"gpus":[],"driver":"550.54.14","cuda":12040})"},
      {"raw bytes in the name", R"({"devices":[{"uuid":"u","name_hex":"4e56ff41"}]})",
       "\"name\":\"NV\xEF\xBF\xBD"
       "A\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().scenario(c.scenario);
    auto s = state();
    ASSERT_TRUE(s->nvml);
    auto got = gpus_json(*s);
    // An expectation that opens with a brace is the whole document; otherwise it is a fragment to
    // be found in it, as for the name whose invalid byte becomes a replacement character.
    if (std::string_view(c.expected).starts_with('{'))
      EXPECT_EQ(got, c.expected);
    else
      EXPECT_NE(got.find(c.expected), std::string::npos) << got;
  }
  // The temperatures must have been asked for with sensor number 0.
  EXPECT_EQ(fake().last_sensor(), 0);
}

TEST_F(Nvml, TextBuffersAreBoundedAndTerminated) {
  // A name of 95 bytes comes back whole, while a uuid of 120 is cut at 96 and has no NUL inside
  // the buffer, so the reader has to stop at the buffer's size and not search for an end.
  std::string n95(95, 'n'), n120(120, 'm');
  fake().scenario(("{\"devices\":[{\"uuid\":\"" + n120 + "\",\"name\":\"" + n95 + "\"}]}").c_str());
  auto s = state();
  auto snap = collect_hardware(*s, std::nullopt, nullptr);
  ASSERT_EQ(snap.gpus.size(), 1u);
  EXPECT_EQ(snap.gpus[0].name, n95);
  EXPECT_EQ(snap.gpus[0].uuid, std::string(96, 'm'));  // filled to the end without a NUL
}

TEST_F(Nvml, InitFailureAndMissingLibrary) {
  fake().scenario(R"({"init":9})");
  auto s = state();
  EXPECT_FALSE(s->nvml);
  EXPECT_EQ(gpus_json(*s), R"({"gpus":[],"driver":null,"cuda":null})");
  // One call covers both the start-up and the snapshot: the clock has not moved, so no second
  // attempt is due. After a failed init no device query may follow.
  EXPECT_EQ(fake().calls("nvmlInit_v2"), 1);
  EXPECT_EQ(fake().calls("nvmlDeviceGetCount_v2"), 0);

  auto missing = state((tree_.path() / "no-such-lib.so.1").string());
  EXPECT_FALSE(missing->nvml);
  EXPECT_EQ(gpus_json(*missing), R"({"gpus":[],"driver":null,"cuda":null})");
}

TEST_F(Nvml, ReloadAtMostEveryThirtySeconds) {
  fake().scenario(R"({"init":9,"devices":[{"uuid":"GPU-x"}]})");
  auto s = state();
  EXPECT_EQ(loads_, 1);  // start-up
  auto at = [&](int seconds) {
    // The argument is a count of milliseconds from the starting time, so 29'999 is one millisecond
    // short of the limit.
    now_ = Clock::time_point(std::chrono::hours(100)) + std::chrono::milliseconds(seconds);
    return collect_hardware(*s, std::nullopt, nullptr);
  };
  // Snapshots inside the wait must neither load nor push the next attempt back, or the one at
  // 30'000 would not load.
  at(10'000);
  at(20'000);
  at(29'999);
  EXPECT_EQ(loads_, 1);
  at(30'000);
  EXPECT_EQ(loads_, 2);  // failed again: the wait restarts
  // The second attempt failed at 30'000, so the next is due at 60'000 and this moment is one
  // millisecond early.
  at(59'999);
  EXPECT_EQ(loads_, 2);
  fake().scenario(R"({"devices":[{"uuid":"GPU-x"}]})");
  auto snap = at(60'000);
  EXPECT_EQ(loads_, 3);
  ASSERT_EQ(snap.gpus.size(), 1u);
  // Both gaps are far beyond 30 seconds, so only the held handle can be what prevents another
  // load.
  at(200'000);
  at(900'000);
  EXPECT_EQ(loads_, 3);  // a held handle is never reloaded
}

TEST_F(Nvml, LibraryAppearingLaterIsPickedUp) {
  auto path = tree_.path("lib/libnvidia-ml.so.1");
  auto s = state(path.string());
  EXPECT_FALSE(s->nvml);
  std::filesystem::create_directories(path.parent_path());
  // A copy under another path is loaded as a separate instance with its own state, so scenarios
  // set through fake() do not reach it.
  std::filesystem::copy_file(QB_FAKE_NVML, path);
  // The failed load at start-up began the wait: 29 seconds later nothing is tried, and one second
  // more brings the second load.
  now_ = now_.load() + std::chrono::seconds(29);
  EXPECT_TRUE(collect_hardware(*s, std::nullopt, nullptr).gpus.empty());
  now_ = now_.load() + std::chrono::seconds(1);
  auto snap = collect_hardware(*s, std::nullopt, nullptr);
  ASSERT_EQ(snap.gpus.size(), 1u);  // the copy's own demo device
  EXPECT_EQ(snap.gpus[0].uuid, "GPU-5e0f3a1c-7d2b-4c8e-9a61-0000000000a1");
  EXPECT_EQ(loads_, 2);
}

// Only processes in the given set count. On the first GPU 100 and 50 add up to 150: pid 11 has no
// usable figure and pid 99 is not in the set.
TEST_F(Nvml, EngineProcessMemoryWithAProcessSet) {
  fake().scenario(R"({"devices":[
      {"uuid":"a","processes":[{"pid":10,"used":100},{"pid":11,"used":"na"},{"pid":99,"used":7},
                               {"pid":12,"used":50}]},
      {"uuid":"b","processes_error":3},
      {"uuid":"c","grow":true,"processes":[{"pid":10,"used":5}]},
      {"uuid":"d","handle_error":3},
      {"uuid":"e"}]})");
  auto s = state();
  std::set<std::uint32_t> pids{10, 11, 12};
  auto snap = collect_hardware(*s, std::nullopt, &pids);
  ASSERT_EQ(snap.gpus.size(), 5u);
  EXPECT_EQ(snap.gpus[0].app_vram_bytes, 150u);
  EXPECT_EQ(snap.gpus[1].app_vram_bytes, 0u);  // listing failed
  EXPECT_EQ(snap.gpus[2].app_vram_bytes, 0u);  // kept growing past the retries
  EXPECT_EQ(snap.gpus[3].app_vram_bytes, 0u);  // no handle, but a set was given
  EXPECT_EQ(snap.gpus[4].app_vram_bytes, 0u);
}

TEST_F(Nvml, OverlappingSnapshots) {
  // Snapshots from many threads while the clock runs and the library starts to work half-way:
  // retries stay at most one per 30 s step, and once loaded the library is never loaded again.
  fake().scenario(R"({"init":9})");
  auto s = state();
  // Declared before the threads, so these flags are destroyed only after the vector has joined
  // them.
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    // Forty steps of 30 seconds each allow one more attempt at most, and from step 20 on an
    // attempt can succeed.
    for (int step = 0; step < 40 && !stop; ++step) {
      // Only load is called, without a reset, because the init count compared at the end has to
      // cover the failed attempts too.
      if (step == 20) fake().load(R"({"devices":[{"uuid":"GPU-z"}]})");
      now_ = now_.load() + std::chrono::seconds(30);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::atomic<int> with_gpu{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int k = 0; k < 60; ++k)
        if (!collect_hardware(*s, std::nullopt, nullptr).gpus.empty()) ++with_gpu;
    });
  }
  // Released only when every thread exists, so that the snapshots overlap with the moving clock.
  go = true;
  // The snapshot threads are joined first; then stop cuts short whatever steps the clock thread at
  // index 0 has left, and clearing the vector joins it.
  for (std::size_t i = 1; i < threads.size(); ++i) threads[i].join();
  stop = true;
  threads.clear();
  // One load at start-up and at most one for each of the 40 steps make 41.
  EXPECT_LE(loads_, 41);
  // Each load calls init exactly once, so a difference would mean a load that bypassed the counter
  // or an init that was repeated.
  EXPECT_EQ(fake().calls("nvmlInit_v2"), loads_.load());
  // The snapshot threads may finish before step 20, in which case no GPU was seen and there is no
  // held handle to check.
  if (with_gpu > 0) {
    int before = loads_;
    now_ = now_.load() + std::chrono::hours(1);
    (void)collect_hardware(*s, std::nullopt, nullptr);
    EXPECT_EQ(loads_, before);  // held: never reloaded
  }
}

}  // namespace
