// Scan benchmark. Libraries are generated at start-up (sparse shards, so tens of GiB of
// logical size cost no disk) and removed at exit:
//   A  300 mixed entries: 100 gguf files, 50 gguf folders, 100 small safetensors folders,
//      50 qbw folders;
//   B  5 mixture-of-experts checkpoints of ~100k tensors in 100+ shards each;
//   C  one qbw index of 300k entries;
//   D  3,000 entries: library A's mix ten times over.
// Each benchmark reports header MB/s, peak memory of one scan in a child process over the
// header bytes, and the ratio of its time to merely reading the same header bytes (floor). The
// rescan cases scan through a scan cache that has seen the library once, and give the CPU time
// of a rescan and of a cold scan over that of the floor, measured in pairs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fit/footprint.hpp"
#include "models/scan.hpp"
#include "models/scan_cache.hpp"

namespace {

namespace stdfs = std::filesystem;
constexpr std::uint64_t GiB = 1ull << 30;

struct Fixtures {
  stdfs::path root;
  stdfs::path lib_a, lib_b, lib_c, lib_d;
  std::vector<stdfs::path> header_files_a, header_files_b, header_files_b0, header_files_c,
      header_files_d;
  // The other files the scan reads (config.json, README.md): part of the floor, not of the
  // header bytes.
  std::vector<stdfs::path> small_files_a, small_files_b, small_files_b0, small_files_d;
};

void write_file(const stdfs::path& p, const std::string& s) {
  stdfs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(s.data(), static_cast<std::streamsize>(s.size()));
}

std::string le64(std::uint64_t n) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
  return out;
}

void write_shard(const stdfs::path& p, std::string header, std::uint64_t logical) {
  while (header.size() % 8) header += ' ';
  write_file(p, le64(header.size()) + header);
  if (::truncate(p.c_str(), static_cast<off_t>(logical)) != 0) std::perror("truncate");
}

std::string tensor(const std::string& name, const char* dtype, std::uint64_t rows,
                   std::uint64_t cols, std::uint64_t& offset, std::uint64_t bytes_per) {
  std::uint64_t size = rows * cols * bytes_per;
  std::string t = "\"" + name + "\":{\"dtype\":\"" + dtype + "\",\"shape\":[" +
                  std::to_string(rows) + "," + std::to_string(cols) + "],\"data_offsets\":[" +
                  std::to_string(offset) + "," + std::to_string(offset + size) + "]}";
  offset += size;
  return t;
}

const char* kMoeConfig =
    R"({"architectures":["MoeForCausalLM"],"model_type":"moe","max_position_embeddings":131072,)"
    R"("num_hidden_layers":48,"num_experts":128,"num_experts_per_tok":8,)"
    R"("num_attention_heads":32,"num_key_value_heads":4,"head_dim":128})";

// ~98k tensors: 48 layers x 256 experts x 4 projections x (weight + scale), plus attention;
// 960 per shard gives 103 shards.
void make_moe(const stdfs::path& dir, std::vector<stdfs::path>& headers,
              std::vector<stdfs::path>& small) {
  write_file(dir / "config.json", kMoeConfig);
  write_file(dir / "README.md", "---\nlicense: apache-2.0\n---\n");
  small.push_back(dir / "config.json");
  small.push_back(dir / "README.md");
  std::vector<std::string> names;
  for (int l = 0; l < 48; ++l) {
    for (int e = 0; e < 256; ++e) {
      for (const char* proj : {"gate_proj", "up_proj", "down_proj", "gate_up_proj"}) {
        std::string base =
            "model.layers." + std::to_string(l) + ".mlp.experts." + std::to_string(e) + "." + proj;
        names.push_back(base + ".weight");
        names.push_back(base + ".weight_scale");
      }
    }
    names.push_back("model.layers." + std::to_string(l) + ".self_attn.q_proj.weight");
  }
  const std::size_t per_shard = 960;
  std::size_t shards = (names.size() + per_shard - 1) / per_shard;
  for (std::size_t s = 0; s < shards; ++s) {
    std::string h = "{\"__metadata__\":{\"format\":\"pt\"}";
    std::uint64_t off = 0;
    for (std::size_t i = s * per_shard; i < std::min(names.size(), (s + 1) * per_shard); ++i) {
      bool scale = names[i].ends_with("_scale");
      h += ",";
      h += tensor(names[i], scale ? "F32" : "U8", 2048, scale ? 16 : 384, off, scale ? 4 : 1);
    }
    h += "}";
    char file[64];
    std::snprintf(file, sizeof file, "model-%05zu-of-%05zu.safetensors", s + 1, shards);
    write_shard(dir / file, h, 8 + h.size() + off);
    headers.push_back(dir / file);
  }
}

std::string qbw_index(std::size_t entries) {
  std::string s = R"({"format":1,"quant_format":"mxfp4_moe","counts":{"experts_bank":)" +
                  std::to_string(entries / 2) + R"(},"tensors":[)";
  for (std::size_t i = 0; i < entries; ++i) {
    if (i) s += ",";
    bool expert = i % 2 == 0;
    s += R"({"name":"model.layers.)" + std::to_string(i / 6000) + ".mlp.experts." +
         std::to_string(i % 6000) + R"(.w","dtype":")" + (expert ? "U8" : "BF16") +
         R"(","shape":[2048,384],"kind":")" + (expert ? "experts_bank" : "dense") +
         R"(","offset":)" + std::to_string(i * 786432) + "}";
  }
  return s + "]}";
}

// Library A's mix: 100 gguf files, 50 gguf folders, 100 safetensors folders, 50 qbw folders,
// their names numbered from base.
void make_breadth(const stdfs::path& dir, int base, std::vector<stdfs::path>& headers,
                  std::vector<stdfs::path>& small) {
  for (int i = 0; i < 100; ++i) {
    auto p = dir / ("model-" + std::to_string(i + base) + ".Q4_K_M.gguf");
    write_file(p, "GGUF");
    if (::truncate(p.c_str(), static_cast<off_t>(4 * GiB)) != 0) std::perror("truncate");
  }
  for (int i = 0; i < 50; ++i) {
    auto d = dir / ("gguf-dir-" + std::to_string(i + base));
    for (const char* q : {"Q4_K_M", "Q8_0"}) {
      auto p = d / (std::string("m.") + q + ".gguf");
      write_file(p, "GGUF");
      if (::truncate(p.c_str(), static_cast<off_t>(q[1] == '4' ? 4 * GiB : 7 * GiB)) != 0) {
        std::perror("truncate");
      }
    }
    write_file(d / "README.md", "---\nlicense: llama3.1\n---\n");
    small.push_back(d / "README.md");
  }
  for (int i = 0; i < 100; ++i) {
    auto d = dir / ("st-" + std::to_string(i + base));
    write_file(d / "config.json",
               R"({"architectures":["LlamaForCausalLM"],"max_position_embeddings":8192,)"
               R"("num_hidden_layers":32,"num_attention_heads":32,"num_key_value_heads":8,)"
               R"("hidden_size":4096})");
    write_file(d / "README.md", "---\nlicense: mit\n---\n# Card\n" + std::string(4000, 'x'));
    small.push_back(d / "config.json");
    small.push_back(d / "README.md");
    for (int s = 0; s < 2; ++s) {
      std::string h = "{";
      std::uint64_t off = 0;
      for (int l = s * 16; l < (s + 1) * 16; ++l) {
        for (const char* t : {"q_proj", "k_proj", "v_proj", "o_proj", "gate_proj", "up_proj",
                              "down_proj", "input_layernorm", "post_attention_layernorm"}) {
          if (h.size() > 1) h += ",";
          h += tensor("model.layers." + std::to_string(l) + "." + t + ".weight", "BF16", 4096, 1024,
                      off, 2);
        }
      }
      h += "}";
      auto p = d / ("model-0000" + std::to_string(s + 1) + "-of-00002.safetensors");
      write_shard(p, h, 8 + h.size() + off);
      headers.push_back(p);
    }
  }
  for (int i = 0; i < 50; ++i) {
    auto d = dir / ("qbw-" + std::to_string(i + base));
    write_file(d / "config.json", R"({"num_experts":64,"num_experts_per_tok":4})");
    write_file(d / "quillberg_weight.json", qbw_index(300));
    write_file(d / "README.md", "---\nlicense: apache-2.0\n---\n");
    headers.push_back(d / "quillberg_weight.json");
    small.push_back(d / "config.json");
    small.push_back(d / "README.md");
  }
}

Fixtures& fixtures() {
  static Fixtures* fx = [] {
    auto* f = new Fixtures;
    std::string tmpl = (stdfs::temp_directory_path() / "qb-bench-scan-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    f->root = tmpl;
    f->lib_a = f->root / "A";
    f->lib_b = f->root / "B";
    f->lib_c = f->root / "C";
    f->lib_d = f->root / "D";
    // A: breadth.
    make_breadth(f->lib_a, 0, f->header_files_a, f->small_files_a);
    // B: depth.
    for (int m = 0; m < 5; ++m) {
      make_moe(f->lib_b / ("moe-" + std::to_string(m)), f->header_files_b, f->small_files_b);
      if (m == 0) {
        f->header_files_b0 = f->header_files_b;
        f->small_files_b0 = f->small_files_b;
      }
    }
    // C: one big index.
    write_file(f->lib_c / "qbw-300k" / "quillberg_weight.json", qbw_index(300000));
    f->header_files_c.push_back(f->lib_c / "qbw-300k" / "quillberg_weight.json");
    // D: breadth ten times over.
    for (int k = 0; k < 10; ++k)
      make_breadth(f->lib_d, k * 1000, f->header_files_d, f->small_files_d);
    std::atexit([] {
      std::error_code ec;
      stdfs::remove_all(fixtures().root, ec);
    });
    return f;
  }();
  return *fx;
}

// Bytes a scan must read at least: 8 + N of each shard, or the whole index file.
std::uint64_t header_bytes(const std::vector<stdfs::path>& files) {
  std::uint64_t sum = 0;
  for (const auto& p : files) {
    if (p.extension() == ".json") {
      sum += stdfs::file_size(p);
      continue;
    }
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    unsigned char b[8] = {};
    if (::pread(fd, b, 8, 0) == 8) {
      std::uint64_t n = 0;
      for (int i = 7; i >= 0; --i) n = (n << 8) | b[i];
      sum += 8 + n;
    }
    ::close(fd);
  }
  return sum;
}

// The floor: open each file the scan reads and read the bytes it reads, once each, with one
// pread into a buffer that is already resident. A fresh buffer per run would time page faults
// (on a virtual machine they cost more than the copy), which are not reading and which the
// scan need not pay either.
struct ReadSpan {
  stdfs::path path;
  std::uint64_t offset = 0, length = 0;
};

std::vector<ReadSpan> floor_spans(const std::vector<stdfs::path>& headers,
                                  const std::vector<stdfs::path>& small) {
  std::vector<ReadSpan> out;
  for (const auto& p : headers) {
    if (p.extension() == ".json") {
      out.push_back({p, 0, stdfs::file_size(p)});
    } else {
      // The 8-byte length is read first, then the header.
      out.push_back({p, 0, 8});
      out.push_back({p, 8, header_bytes({p}) - 8});
    }
  }
  // config.json whole, README.md up to 16 KiB.
  for (const auto& p : small) {
    std::uint64_t n = stdfs::file_size(p);
    if (p.filename() == "README.md") n = std::min<std::uint64_t>(n, 16384);
    out.push_back({p, 0, n});
  }
  return out;
}

class Floor {
 public:
  explicit Floor(std::vector<ReadSpan> spans) : spans_(std::move(spans)) {
    std::uint64_t most = 1;
    for (const auto& s : spans_) most = std::max(most, s.length);
    buf_.assign(static_cast<std::size_t>(most), 1);  // touched: resident before timing
  }
  void read() {
    const stdfs::path* open_path = nullptr;
    int fd = -1;
    for (const auto& s : spans_) {
      if (!open_path || *open_path != s.path) {
        if (fd >= 0) ::close(fd);
        fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        ::fstat(fd, &st);
        open_path = &s.path;
      }
      benchmark::DoNotOptimize(::pread(fd, buf_.data(), static_cast<std::size_t>(s.length),
                                       static_cast<off_t>(s.offset)));
      benchmark::ClobberMemory();
    }
    if (fd >= 0) ::close(fd);
  }

 private:
  std::vector<ReadSpan> spans_;
  std::vector<char> buf_;
};

double seconds_of(const std::function<void()>& fn, int runs) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Peak resident memory of one scan, in a fresh process (this one holds the fixtures'
// generation heap): the child reports its own VmHWM (per address space, so exec resets it).
long child_peak_kib(const std::string& mode, const stdfs::path& dir) {
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execl("/proc/self/exe", "bench_scan", ("--qb-peak-child=" + mode).c_str(), dir.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[64] = {};
  ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return n > 0 ? std::atol(buf) : 0;
}

double peak_added_mib(const std::string& mode, const stdfs::path& dir) {
  long base = child_peak_kib("none", dir);
  return static_cast<double>(std::max(0L, child_peak_kib(mode, dir) - base)) / 1024.0;
}

void report(benchmark::State& state, const std::vector<stdfs::path>& files,
            const std::vector<stdfs::path>& small, const std::function<void()>& scan,
            const std::string& mode, const stdfs::path& dir) {
  std::uint64_t bytes = header_bytes(files);
  Floor floor(floor_spans(files, small));
  floor.read();
  double floor_s = seconds_of([&] { floor.read(); }, 7);
  double scan_s = seconds_of(scan, 5);
  double peak = peak_added_mib(mode, dir);
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["header_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_MiB"] = peak;
  state.counters["peak_x_header"] = peak * 1048576.0 / static_cast<double>(bytes);
  state.counters["floor_ms"] = floor_s * 1e3;
  state.counters["scan_over_floor"] = scan_s / floor_s;
}

void BM_LibraryA_300Entries(benchmark::State& state) {
  auto& f = fixtures();
  auto scan = [&] { benchmark::DoNotOptimize(qb::models::scan_models_dir(f.lib_a)); };
  scan();  // warm
  for (auto _ : state) scan();
  report(state, f.header_files_a, f.small_files_a, scan, "scan", f.lib_a);
}

void BM_OneMoeModel_100kTensors(benchmark::State& state) {
  auto& f = fixtures();
  auto dir = f.lib_b / "moe-0";
  auto scan = [&] { benchmark::DoNotOptimize(qb::models::describe_model_entry(dir, "moe-0")); };
  scan();
  for (auto _ : state) scan();
  report(state, f.header_files_b0, f.small_files_b0, scan, "describe", dir);
}

void BM_LibraryB_FiveMoeModels(benchmark::State& state) {
  auto& f = fixtures();
  auto scan = [&] { benchmark::DoNotOptimize(qb::models::scan_models_dir(f.lib_b)); };
  scan();
  for (auto _ : state) scan();
  report(state, f.header_files_b, f.small_files_b, scan, "scan", f.lib_b);
}

void BM_LibraryC_Qbw300kEntries(benchmark::State& state) {
  auto& f = fixtures();
  auto scan = [&] { benchmark::DoNotOptimize(qb::models::scan_models_dir(f.lib_c)); };
  scan();
  for (auto _ : state) scan();
  report(state, f.header_files_c, {}, scan, "scan", f.lib_c);
}

double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);  // every thread of the process
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double cpu_of(const std::function<void()>& fn) {
  double a = cpu_seconds();
  fn();
  return cpu_seconds() - a;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A rescan through a cache that has seen the library, and a cold scan, each against the floor
// in pairs (floor, then the scan), so a load that comes and goes touches both of a pair.
// The fixtures are a moment old and stay as they are: a cache that keeps files at once
// (settle 0) keeps them all from the first scan.
void BM_Rescan(benchmark::State& state, const stdfs::path& dir,
               const std::vector<stdfs::path>& headers, const std::vector<stdfs::path>& small) {
  qb::models::ScanCache cache{std::chrono::nanoseconds(0)};
  auto rescan = [&] { benchmark::DoNotOptimize(qb::models::scan_models(dir, cache)); };
  auto cold = [&] { benchmark::DoNotOptimize(qb::models::scan_models_dir(dir)); };
  Floor floor(floor_spans(headers, small));
  floor.read();
  rescan();  // the cache sees the library once
  for (auto _ : state) rescan();
  constexpr int kPairs = 15;
  std::vector<double> rescan_ratio, cold_ratio, first_ratio, floor_cpu;
  for (int i = 0; i < kPairs; ++i) {
    double f = cpu_of([&] { floor.read(); });
    rescan_ratio.push_back(cpu_of(rescan) / f);
    double g = cpu_of([&] { floor.read(); });
    cold_ratio.push_back(cpu_of(cold) / g);
    // A cache's first scan reads everything and keeps it.
    double h = cpu_of([&] { floor.read(); });
    first_ratio.push_back(cpu_of([&] {
                            qb::models::ScanCache fresh{std::chrono::nanoseconds(0)};
                            benchmark::DoNotOptimize(qb::models::scan_models(dir, fresh));
                          }) /
                          h);
    floor_cpu.insert(floor_cpu.end(), {f, g, h});
  }
  std::uint64_t bytes = header_bytes(headers);
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["header_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["floor_cpu_ms"] = median(floor_cpu) * 1e3;
  state.counters["first_cpu_over_floor"] = median(first_ratio);
  rescan();
  // Folders and shards the last rescan read again (none for an unchanged library).
  state.counters["rescan_read"] =
      static_cast<double>(cache.last_counts().described + cache.last_counts().shards_read);
  state.counters["rescan_cpu_over_floor"] = median(rescan_ratio);
  state.counters["cold_cpu_over_floor"] = median(cold_ratio);
}

void BM_Rescan_LibraryA_300Entries(benchmark::State& state) {
  auto& f = fixtures();
  BM_Rescan(state, f.lib_a, f.header_files_a, f.small_files_a);
}

void BM_Rescan_LibraryB_FiveMoeModels(benchmark::State& state) {
  auto& f = fixtures();
  BM_Rescan(state, f.lib_b, f.header_files_b, f.small_files_b);
}

void BM_Rescan_LibraryC_Qbw300kEntries(benchmark::State& state) {
  auto& f = fixtures();
  BM_Rescan(state, f.lib_c, f.header_files_c, {});
}

void BM_Rescan_LibraryD_3000Entries(benchmark::State& state) {
  auto& f = fixtures();
  BM_Rescan(state, f.lib_d, f.header_files_d, f.small_files_d);
}

BENCHMARK(BM_LibraryA_300Entries)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneMoeModel_100kTensors)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibraryB_FiveMoeModels)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibraryC_Qbw300kEntries)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rescan_LibraryA_300Entries)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rescan_LibraryB_FiveMoeModels)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rescan_LibraryC_Qbw300kEntries)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rescan_LibraryD_3000Entries)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Child mode of the peak-memory measurement: one scan, then exit.
  if (argc == 3 && std::string_view(argv[1]).starts_with("--qb-peak-child=")) {
    std::string_view mode = std::string_view(argv[1]).substr(16);
    stdfs::path dir = argv[2];
    if (mode == "scan") benchmark::DoNotOptimize(qb::models::scan_models_dir(dir));
    if (mode == "describe") {
      benchmark::DoNotOptimize(qb::models::describe_model_entry(dir, dir.filename().string()));
    }
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) std::printf("%ld\n", std::atol(line.c_str() + 6));
    }
    return 0;
  }
  // Profiling mode: build the fixtures, scan one library a few times, exit (for callgrind,
  // with --toggle-collect on the scan). "A+" (or B+, C+, D+) scans through one scan cache, so
  // every scan after the first is a rescan.
  if (argc == 3 && std::string_view(argv[1]).starts_with("--qb-profile=")) {
    std::string_view lib = std::string_view(argv[1]).substr(13);
    bool cached = lib.ends_with('+');
    if (cached) lib.remove_suffix(1);
    auto& f = fixtures();
    const stdfs::path& dir = lib == "A"   ? f.lib_a
                             : lib == "B" ? f.lib_b
                             : lib == "D" ? f.lib_d
                                          : f.lib_c;
    qb::models::ScanCache cache{std::chrono::nanoseconds(0)};
    for (int i = std::atoi(argv[2]); i > 0; --i) {
      if (cached) {
        benchmark::DoNotOptimize(qb::models::scan_models(dir, cache));
      } else {
        benchmark::DoNotOptimize(qb::models::scan_models_dir(dir));
      }
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
