// A stand-in NVIDIA management library: the entry points the hardware module calls, with
// the checks the real library makes (initialised first, no null outputs, the memory record's
// version, the GPU sensor, the two-call process listing), so faults in the caller show.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

// Answers GPU queries from a JSON scenario instead of hardware, so a test can choose the values
// and error codes a caller sees. The scenario is loaded on first use, from the file
// FAKE_NVML_SCENARIO names or a built-in one, unless a control function has set it. Library calls
// share one lock and count themselves, and all but nvmlInit_v2 are refused until that has
// succeeded. Device calls then turn the handle back into its scenario entry and read their field,
// with a default when it is absent.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using json = nlohmann::json;

constexpr int kSuccess = 0, kUninitialized = 1, kInvalidArgument = 2, kInsufficientSize = 7,
              kVersionMismatch = 25;
constexpr unsigned kMemoryV2Version = 0x02000028u;

struct Memory {
  unsigned version;
  unsigned long long total, reserved, free, used;
};
struct Utilization {
  unsigned gpu, memory;
};
struct ProcessInfo {
  unsigned pid;
  unsigned long long used;
  unsigned gpu_instance, compute_instance;
};

constexpr int kMaxDevices = 16;
struct Device {
  int index;
};
// Handles are addresses in this fixed table, so they outlive a change of scenario; only the entry
// they lead to changes.
Device g_devices[kMaxDevices] = {{0}, {1}, {2},  {3},  {4},  {5},  {6},  {7},
                                 {8}, {9}, {10}, {11}, {12}, {13}, {14}, {15}};

std::mutex g_mu;
json g_scenario;  // null: not loaded yet
bool g_initialised = false;
int g_last_sensor = -1;
std::map<std::string, int> g_calls;
std::map<int, int> g_grown;  // device -> how often the listing has grown

json demo_scenario() {
  return json::parse(R"({
    "driver": "580.95.05", "cuda": 13000,
    "devices": [{"uuid": "GPU-5e0f3a1c-7d2b-4c8e-9a61-0000000000a1",
                 "name": "NVIDIA GeForce RTX 4090",
                 "memory": {"used": 1288490188, "total": 25757220864},
                 "util": 3, "temp": 41, "power": 32500, "cc": [8, 9]}]})");
}

// Needs g_mu held. Text that can't be parsed becomes an empty object, not null, so the file isn't
// read again on the next call and the library reports no devices.
json& scenario() {
  if (g_scenario.is_null()) {
    const char* path = std::getenv("FAKE_NVML_SCENARIO");
    if (path && *path) {
      std::ifstream in(path);
      std::stringstream ss;
      ss << in.rdbuf();
      g_scenario = json::parse(ss.str(), nullptr, false);
      if (g_scenario.is_discarded()) {
        std::fprintf(stderr, "fake nvml: bad scenario file %s\n", path);
        g_scenario = json::object();
      }
    } else {
      g_scenario = demo_scenario();
    }
  }
  return g_scenario;
}

// An {"error": N} value gives N, else 0.
int error_of(const json& v) {
  if (v.is_object() && v.contains("error")) return v["error"].get<int>();
  return kSuccess;
}

json& devices() {
  static json none = json::array();
  json& s = scenario();
  return s.contains("devices") ? s["devices"] : none;
}

// A numeric "count" wins over the length of the list, so the two can disagree: with count 3 and
// one device, the count call says 3 but index 1 gets no handle.
int device_count() {
  json& s = scenario();
  if (s.contains("count") && s["count"].is_number()) return s["count"].get<int>();
  return static_cast<int>(devices().size());
}

// The scenario entry of a handle; null for an unknown pointer.
const json* device_of(void* handle) {
  for (int i = 0; i < kMaxDevices; ++i) {
    if (handle != &g_devices[i]) continue;
    // A handle taken under a longer device list ends here once a shorter one is loaded.
    if (i >= static_cast<int>(devices().size())) return nullptr;
    return &devices()[static_cast<std::size_t>(i)];
  }
  return nullptr;
}

// Copies text like the library: as much as fits, terminated only when there is room.
void copy_text(const std::string& text, char* buf, unsigned length) {
  // With length 4, "abcd" fills the buffer and gets no terminator; with length 5 it gets one.
  std::size_t n = std::min<std::size_t>(text.size(), length);
  std::memcpy(buf, text.data(), n);
  if (n < length) buf[n] = '\0';
}

// Lets a scenario give bytes that JSON text can't hold, such as invalid UTF-8: "41ff" becomes 'A'
// and 0xFF. An odd last digit is dropped.
std::string hex_bytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Expands in the function's own scope, so the lock lasts until the call returns and the helpers
// need not take it. Counting comes before the check, so calls refused as uninitialised are counted
// too.
#define ENTER(name)         \
  std::lock_guard lk(g_mu); \
  ++g_calls[name];          \
  if (!g_initialised) return kUninitialized

// Goes after ENTER, since the lookup reads the shared scenario. Leaves D as the device's entry for
// the rest of the function.
#define DEVICE(dev)                \
  const json* d = device_of(dev);  \
  if (!d) return kInvalidArgument; \
  const json& D = *d

}  // namespace

// ---- control ----

FAKE_EXPORT void fake_nvml_load_scenario(const char* json_text) {
  std::lock_guard lk(g_mu);
  g_scenario = json::parse(json_text);
  // Growth starts afresh with the new scenario, while the initialised state and call counts carry
  // on.
  g_grown.clear();
}

FAKE_EXPORT void fake_nvml_reset() {
  std::lock_guard lk(g_mu);
  // Null makes the next use load the scenario again, so a changed environment variable takes
  // effect.
  g_scenario = nullptr;
  g_initialised = false;
  g_last_sensor = -1;
  g_calls.clear();
  g_grown.clear();
}

FAKE_EXPORT int fake_nvml_call_count(const char* fn) {
  std::lock_guard lk(g_mu);
  auto it = g_calls.find(fn);
  return it == g_calls.end() ? 0 : it->second;
}

FAKE_EXPORT int fake_nvml_last_temperature_sensor() {
  std::lock_guard lk(g_mu);
  return g_last_sensor;
}

// ---- the library ----

FAKE_EXPORT int nvmlInit_v2() {
  // ENTER would refuse this call, so lock and count are written out. A non-zero "init" is returned
  // as the error and leaves the initialised flag as it was.
  std::lock_guard lk(g_mu);
  ++g_calls["nvmlInit_v2"];
  json& s = scenario();
  int rc = s.contains("init") ? s["init"].get<int>() : kSuccess;
  if (rc == kSuccess) g_initialised = true;
  return rc;
}

FAKE_EXPORT int nvmlShutdown() {
  ENTER("nvmlShutdown");
  // Initialisations aren't counted: one shutdown ends them all.
  g_initialised = false;
  return kSuccess;
}

FAKE_EXPORT int nvmlSystemGetDriverVersion(char* buf, unsigned length) {
  ENTER("nvmlSystemGetDriverVersion");
  if (!buf) return kInvalidArgument;
  const json& v = scenario().value("driver", json("550.54.14"));
  if (int e = error_of(v)) return e;
  copy_text(v.get<std::string>(), buf, length);
  return kSuccess;
}

FAKE_EXPORT int nvmlSystemGetCudaDriverVersion_v2(int* out) {
  ENTER("nvmlSystemGetCudaDriverVersion_v2");
  if (!out) return kInvalidArgument;
  const json& v = scenario().value("cuda", json(12040));
  if (int e = error_of(v)) return e;
  *out = v.get<int>();
  return kSuccess;
}

FAKE_EXPORT int nvmlDeviceGetCount_v2(unsigned* out) {
  ENTER("nvmlDeviceGetCount_v2");
  if (!out) return kInvalidArgument;
  json& s = scenario();
  if (s.contains("count"))
    if (int e = error_of(s["count"])) return e;
  *out = static_cast<unsigned>(device_count());
  return kSuccess;
}

FAKE_EXPORT int nvmlDeviceGetHandleByIndex_v2(unsigned index, void** out) {
  ENTER("nvmlDeviceGetHandleByIndex_v2");
  if (!out) return kInvalidArgument;
  // The index must lie within the reported count, the handle table and the device list, as "count"
  // may exceed the other two.
  if (index >= static_cast<unsigned>(device_count()) || index >= kMaxDevices ||
      index >= devices().size())
    return kInvalidArgument;
  const json& D = devices()[index];
  if (D.contains("handle_error")) return D["handle_error"].get<int>();
  *out = &g_devices[index];
  return kSuccess;
}

FAKE_EXPORT int nvmlDeviceGetMemoryInfo_v2(void* dev, Memory* out) {
  ENTER("nvmlDeviceGetMemoryInfo_v2");
  DEVICE(dev);
  if (!out) return kInvalidArgument;
  // The caller fills in the version before the call; nothing is written on a mismatch.
  if (out->version != kMemoryV2Version) return kVersionMismatch;
  json m = D.value("memory", json{{"used", 0}, {"total", 0}});
  if (int e = error_of(m)) return e;
  out->total = m["total"].get<unsigned long long>();
  out->used = m["used"].get<unsigned long long>();
  out->reserved = 0;
  // Free is derived, so used and total always add up: the built-in device gives 25757220864 -
  // 1288490188 = 24468730676.
  out->free = out->total - out->used;
  return kSuccess;
}

FAKE_EXPORT int nvmlDeviceGetUUID(void* dev, char* buf, unsigned length) {
  ENTER("nvmlDeviceGetUUID");
  DEVICE(dev);
  if (!buf) return kInvalidArgument;
  json v = D.value("uuid", json(""));
  if (int e = error_of(v)) return e;
  copy_text(v.get<std::string>(), buf, length);
  return kSuccess;
}

FAKE_EXPORT int nvmlDeviceGetName(void* dev, char* buf, unsigned length) {
  ENTER("nvmlDeviceGetName");
  DEVICE(dev);
  if (!buf) return kInvalidArgument;
  // The raw bytes take precedence over "name".
  if (D.contains("name_hex")) {
    copy_text(hex_bytes(D["name_hex"].get<std::string>()), buf, length);
    return kSuccess;
  }
  json v = D.value("name", json("Fake GPU"));
  if (int e = error_of(v)) return e;
  copy_text(v.get<std::string>(), buf, length);
  return kSuccess;
}

FAKE_EXPORT int nvmlDeviceGetUtilizationRates(void* dev, Utilization* out) {
  ENTER("nvmlDeviceGetUtilizationRates");
  DEVICE(dev);
  if (!out) return kInvalidArgument;
  json v = D.value("util", json(0));
  if (int e = error_of(v)) return e;
  out->gpu = v.get<unsigned>();
  out->memory = 0;
  return kSuccess;
}

FAKE_EXPORT int nvmlDeviceGetTemperature(void* dev, int sensor, unsigned* out) {
  ENTER("nvmlDeviceGetTemperature");
  // Recorded before the handle and sensor checks, so a test can see a wrong sensor that was
  // refused.
  g_last_sensor = sensor;
  DEVICE(dev);
  if (!out || sensor != 0) return kInvalidArgument;
  json v = D.value("temp", json(40));
  if (int e = error_of(v)) return e;
  *out = v.get<unsigned>();
  return kSuccess;
}

FAKE_EXPORT int nvmlDeviceGetPowerUsage(void* dev, unsigned* out) {
  ENTER("nvmlDeviceGetPowerUsage");
  DEVICE(dev);
  if (!out) return kInvalidArgument;
  json v = D.value("power", json(30000));
  if (int e = error_of(v)) return e;
  *out = v.get<unsigned>();
  return kSuccess;
}

FAKE_EXPORT int nvmlDeviceGetCudaComputeCapability(void* dev, int* major, int* minor) {
  ENTER("nvmlDeviceGetCudaComputeCapability");
  DEVICE(dev);
  if (!major || !minor) return kInvalidArgument;
  json v = D.value("cc", json::array({8, 9}));
  if (int e = error_of(v)) return e;
  *major = v[0].get<int>();
  *minor = v[1].get<int>();
  return kSuccess;
}

FAKE_EXPORT int nvmlDeviceGetComputeRunningProcesses_v3(void* dev, unsigned* count,
                                                        ProcessInfo* infos) {
  ENTER("nvmlDeviceGetComputeRunningProcesses_v3");
  DEVICE(dev);
  if (!count) return kInvalidArgument;
  if (D.contains("processes_error")) return D["processes_error"].get<int>();
  json procs = D.value("processes", json::array());
  // "grow": every call after the sizing one sees more processes than were announced.
  int idx = static_cast<Device*>(dev)->index;
  // The count is read before it is raised, so the first call adds nothing. With two processes and
  // "grow", successive calls see 2, 10 and 18; a caller must retry or leave spare room.
  std::size_t n =
      procs.size() + (D.value("grow", false) ? static_cast<std::size_t>(g_grown[idx]) * 8 : 0);
  if (D.value("grow", false)) ++g_grown[idx];
  // Sizing call: the needed size is written back and infos is left untouched, so it may be null
  // here.
  if (*count < n) {
    *count = static_cast<unsigned>(n);
    return kInsufficientSize;
  }
  if (n > 0 && !infos) return kInvalidArgument;
  for (std::size_t i = 0; i < n; ++i) {
    ProcessInfo p{};
    if (i < procs.size()) {
      p.pid = procs[i]["pid"].get<unsigned>();
      const json& used = procs[i]["used"];
      // A "used" that isn't a number, such as null, gives the all-ones value NVML uses for memory
      // it can't report.
      p.used = used.is_number() ? used.get<unsigned long long>() : ~0ull;
    } else {
      // Made-up entries for the growth, numbered by position: after two real processes the first
      // is 900002.
      p.pid = 900000 + static_cast<unsigned>(i);
      p.used = 1;
    }
    infos[i] = p;
  }
  *count = static_cast<unsigned>(n);
  return kSuccess;
}
