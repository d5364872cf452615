/*
 * Takes a snapshot of CPU, memory and GPU figures plus the engine's own share of them, and writes
 * it as JSON. take_hardware_snapshot chooses how the engine's share is found: asked of a daemon on
 * a detached thread, summed over the local engine's process group, or left out. Each way runs
 * collect_hardware for the machine's figures, under system_reader_mu and then nvml_mu. HwState,
 * made by new_hw_state, keeps the system reader, the NVML handle and the daemon's latest answer
 * between calls.
 */
#include "hardware/hardware.hpp"

#include <charconv>
#include <cmath>
#include <system_error>
#include <thread>

#include "common/text.hpp"

namespace qb::hardware {
namespace {

// The text to remove must not be empty, since find would then match the same place without end.
void remove_all(std::string& s, std::string_view what) {
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos))
    s.erase(pos, what.size());
}

// Accepts a name only if it is a number from end to end: "42" passes, "self" and "42a" do not. The
// value in out counts only when the result is true.
bool parse_u32_entry(std::string_view name, std::uint32_t& out) {
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty() || name.front() == '+' || name.front() == '-') return false;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), out);
  return ec == std::errc() && p == name.data() + name.size();
}

// The first word after "prefix" on the first line starting with it, as kB.
std::optional<std::uint64_t> kb_line(const std::optional<std::string>& text,
                                     std::string_view prefix) {
  if (!text) return std::nullopt;
  std::string_view t = *text;
  for (std::size_t pos = 0; pos < t.size();) {
    auto nl = t.find('\n', pos);
    std::string_view line = t.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? t.size() : nl + 1;
    if (!line.starts_with(prefix)) continue;
    std::string_view rest = text::trim(line.substr(prefix.size()));
    rest = rest.substr(0, rest.find_first_of(" \t"));
    std::uint64_t v = 0;
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty() || rest.front() < '0' || rest.front() > '9') return std::nullopt;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc() || p != rest.data() + rest.size()) return std::nullopt;
    if (v > UINT64_MAX / 1024) return std::nullopt;
    // The file counts in kB, the result in bytes: "Pss:   1234 kB" gives 1234 * 1024 = 1263616.
    return v * 1024;
  }
  return std::nullopt;
}

Clock::time_point now_of(const HwState& s) {
  return s.now ? s.now() : Clock::now();
}

}  // namespace

std::string clean_cpu_brand(std::string_view brand) {
  std::string s(brand);
  // The marks go first so that the split below also closes the gaps they leave: "Foo (R) Bar"
  // becomes "Foo Bar".
  remove_all(s, "(R)");
  remove_all(s, "(TM)");
  std::string out;
  for (auto w : text::split_unicode_space(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::unique_ptr<HwState> new_hw_state(HwSources sources) {
  auto s = std::make_unique<HwState>();
  s->system_reader = SystemReader(sources.proc_root, sources.sys_root);
  s->proc_root = sources.proc_root;
  s->load = sources.load_nvml ? std::move(sources.load_nvml)
                              : NvmlLoader([] { return load_nvml(kNvmlLibraryName); });
  s->now = std::move(sources.now);
  // Start-up runs alone, but the fields are the lock's.
  std::lock_guard lk(s->nvml_mu);
  s->nvml = s->load();
  s->nvml_tried_at = now_of(*s);
  return s;
}

HardwareSnapshot collect_hardware(HwState& s, std::optional<AppUsage> usage,
                                  const std::set<std::uint32_t>* pids) {
  HardwareSnapshot snap;
  // Held to the end, so snapshots take turns at the reader. nvml_mu is taken inside it, and code
  // needing both must keep that order to avoid a deadlock.
  std::lock_guard reader_lock(s.system_reader_mu);
  SystemReader& r = s.system_reader;
  r.refresh_cpu();
  r.refresh_memory();
  for (const TempSensor& t : r.sensors()) {
    std::string label = text::to_lower(t.label);
    if (label.find("package") != std::string::npos || label.find("tctl") != std::string::npos) {
      snap.cpu.temp_c = t.temp_c;
      break;
    }
  }
  if (!r.processors().empty()) {
    snap.cpu.name = clean_cpu_brand(r.processors().front().brand);
    snap.cpu.freq_mhz = r.processors().front().freq_mhz;
    snap.cpu.cores = r.processors().size();
  }
  snap.cpu.util_pct = r.cpu_usage();
  snap.ram.total_bytes = r.total_memory();
  snap.ram.used_bytes = r.total_memory() - r.available_memory();
  {
    std::lock_guard nvml_lock(s.nvml_mu);
    if (!s.nvml) {
      auto now = now_of(s);
      if (std::chrono::duration_cast<std::chrono::seconds>(now - s.nvml_tried_at) >= kNvmlRetry) {
        // Set before the load, so a failed try also starts a new interval and a machine without
        // the library is not probed on each snapshot.
        s.nvml_tried_at = now;
        s.nvml = s.load();
      }
    }
    if (s.nvml) {
      snap.driver_version = nvml_driver_version(*s.nvml);
      snap.cuda_driver_version = nvml_cuda_driver_version(*s.nvml);
      snap.gpus = query_gpus(*s.nvml, nvml_device_count(*s.nvml), pids);
    }
  }
  snap.app = usage;
  return snap;
}

HardwareSnapshot take_hardware_snapshot(HwState& s, const EngineSource& engine) {
  if (engine.daemon_metrics) {
    // The thread gets copies of part and of the request function and holds no reference to s,
    // which it may outlive.
    auto part = s.daemon_part;
    std::unique_lock lk(part->mu);
    if (!part->in_flight) {
      part->in_flight = true;
      part->started = Clock::now();
      // Detached on purpose: a daemon that never answers holds only this thread (one at a
      // time), until its request's own time-out.
      std::thread([part, ask = engine.daemon_metrics] {
        std::optional<AppUsage> usage;
        auto fp = ask();
        if (fp && !fp->pids.empty()) usage = AppUsage{fp->ram_bytes, fp->vram_bytes};
        std::lock_guard done(part->mu);
        // An empty answer replaces the old usage too, so stale figures are not shown.
        part->usage = usage;
        part->in_flight = false;
        ++part->answered;
        part->cv.notify_all();
      }).detach();
    }
    // A count rather than in_flight, because another caller may start a new request before this
    // one wakes. With answered at 4, wanted is 5, and a later 6 still ends the wait.
    const auto wanted = part->answered + 1;  // the answer to the request in flight
    // The deadline runs from the start of the request, so a caller that joins one already hanging
    // past it does not wait anew.
    const auto until = part->started + s.daemon_wait;
    // Released so that the thread can store its answer while the machine is being read.
    lk.unlock();
    // The machine's own figures meanwhile: they never wait for the daemon.
    HardwareSnapshot snap = collect_hardware(s, std::nullopt, nullptr);
    lk.lock();
    if (part->cv.wait_until(lk, until, [&] { return part->answered >= wanted; }))
      snap.app = part->usage;
    else
      snap.app_unavailable = true;
    return snap;
  }
  if (!engine.local_engine_pid) return collect_hardware(s, std::nullopt, nullptr);
  auto group = engine_group_pids(*engine.local_engine_pid, s.proc_root);
  HardwareSnapshot snap = collect_hardware(s, std::nullopt, &group);
  AppUsage app;
  for (std::uint32_t p : group) app.ram_bytes += process_memory_bytes(p, s.proc_root);
  for (const GpuInfo& g : snap.gpus) app.vram_bytes += g.app_vram_bytes.value_or(0);
  snap.app = app;
  return snap;
}

// Processes are matched by process group id, so the engine must lead its own group for its
// children to be counted.
std::set<std::uint32_t> engine_group_pids(std::uint32_t engine_pid,
                                          const std::filesystem::path& proc_root) {
  std::set<std::uint32_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc_root, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::uint32_t pid = 0;
    const auto file = it->path().filename();
    const std::string& name = file.native();
    if (!text::is_valid_utf8(name) || !parse_u32_entry(name, pid)) continue;
    auto stat = read_small_file(it->path() / "stat");
    if (!stat) continue;
    // The process name may itself hold spaces and brackets, so the search runs from the end: "77
    // (a) b) S 1 70" gives group 70.
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, parent id, process group.
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    auto fields = text::split_unicode_space(rest, 3);
    std::string_view group = fields.size() >= 3 ? fields[2] : std::string_view();
    std::int32_t pgrp = 0;
    if (group.empty()) continue;
    std::string_view g = group.starts_with('+') ? group.substr(1) : group;
    auto [p, e] = std::from_chars(g.data(), g.data() + g.size(), pgrp);
    if (e != std::errc() || p != g.data() + g.size() || g.empty()) continue;
    // The sign is tested before the cast, or -1 would turn into 4294967295.
    if (pgrp >= 0 && static_cast<std::uint32_t>(pgrp) == engine_pid) out.insert(pid);
  }
  return out;
}

std::uint64_t process_memory_bytes(std::uint32_t pid, const std::filesystem::path& proc_root) {
  auto dir = proc_root / std::to_string(pid);
  // Pss splits shared pages among their users, so a sum over the group does not count them twice.
  // VmRSS counts them whole in each process and is only the fallback. A process that has gone
  // gives 0.
  if (auto v = kb_line(read_small_file(dir / "smaps_rollup"), "Pss:")) return *v;
  if (auto v = kb_line(read_small_file(dir / "status"), "VmRSS:")) return *v;
  return 0;
}

// ---- JSON ----

namespace {

// The f32 written in its shortest decimal form (45.7, not 45.70000076293945); not finite
// gives null.
Json f32_json(float f) {
  if (!std::isfinite(f)) return nullptr;
  char buf[32];
  // The float overload picks the fewest digits that read back as the same float. Parsing them as a
  // double, instead of casting f, keeps the float's binary tail out of the JSON. No NUL is
  // written, so r.ptr marks the end.
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

}  // namespace

Json to_json(const GpuInfo& g) {
  Json j = Json::object();
  j["index"] = g.index;
  j["uuid"] = g.uuid;
  j["name"] = g.name;
  j["vramUsedBytes"] = g.vram_used_bytes;
  j["vramTotalBytes"] = g.vram_total_bytes;
  j["utilPct"] = g.util_pct;
  j["tempC"] = json_or_null(g.temp_c);
  // JSON has no NaN or infinity, so such a reading becomes null like a missing one.
  j["powerW"] = g.power_w && std::isfinite(*g.power_w) ? Json(*g.power_w) : Json(nullptr);
  j["appVramBytes"] = json_or_null(g.app_vram_bytes);
  if (g.compute_capability) {
    Json cc = Json::object();
    cc["major"] = g.compute_capability->major;
    cc["minor"] = g.compute_capability->minor;
    j["computeCapability"] = std::move(cc);
  } else {
    j["computeCapability"] = nullptr;
  }
  return j;
}

Json to_json(const HardwareSnapshot& s) {
  Json cpu = Json::object();
  cpu["name"] = s.cpu.name;
  cpu["utilPct"] = f32_json(s.cpu.util_pct);
  cpu["freqMhz"] = s.cpu.freq_mhz;
  cpu["tempC"] = json_or_null(s.cpu.temp_c, f32_json);
  cpu["cores"] = s.cpu.cores;
  Json ram = Json::object();
  ram["usedBytes"] = s.ram.used_bytes;
  ram["totalBytes"] = s.ram.total_bytes;
  Json gpus = Json::array();
  for (const auto& g : s.gpus) gpus.push_back(to_json(g));
  Json j = Json::object();
  j["cpu"] = std::move(cpu);
  j["ram"] = std::move(ram);
  j["gpus"] = std::move(gpus);
  if (s.app) {
    Json app = Json::object();
    app["ramBytes"] = s.app->ram_bytes;
    app["vramBytes"] = s.app->vram_bytes;
    j["app"] = std::move(app);
  } else {
    j["app"] = nullptr;
  }
  // A null app with this false means there is no engine usage to show; with it true, the daemon
  // did not answer in time.
  j["appUnavailable"] = s.app_unavailable;
  j["driverVersion"] = json_or_null(s.driver_version);
  j["cudaDriverVersion"] = json_or_null(s.cuda_driver_version);
  return j;
}

}  // namespace qb::hardware
