// bench_download [big MiB] [many files]: one large file and a repository of many 1 MiB
// files, served by hub-sim (its own process) on loopback; our transfer (with SHA-256 of the
// large file) against curl fetching the same bytes in the same run.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "download/log.hpp"
#include "download/transfer.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace fsys = std::filesystem;
using namespace qb;

namespace {

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void write_random(const fsys::path& p, std::size_t bytes, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> buf(1 << 17);
  std::ofstream out(p, std::ios::binary);
  for (std::size_t done = 0; done < bytes;) {
    for (auto& v : buf) v = rng();
    const auto n = std::min(bytes - done, buf.size() * 8);
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

struct Figure {
  double wall = 0;
  double cpu = 0;
};

Figure ours(const std::string& endpoint, const std::string& repo, const fsys::path& models) {
  fsys::remove_all(models);
  download::TransferJob job{repo,     std::nullopt, std::nullopt, models / ".hf-cache",
                            endpoint, {},           nullptr};
  download::DownloadProgressReporter rep("bench", 0, {}, std::make_shared<std::atomic<bool>>());
  const double c0 = cpu_seconds(RUSAGE_SELF);
  const double t0 = now_s();
  auto r = download::transfer_until_cancelled(job, rep);
  Figure f{now_s() - t0, cpu_seconds(RUSAGE_SELF) - c0};
  if (!r) std::fprintf(stderr, "download failed: %s\n", r.error().text.c_str());
  return f;
}

// curl writes into files too (without flushing them to disk, which ours does every 32 MiB).
Figure with_curl(const std::vector<std::string>& urls, const fsys::path& out) {
  fsys::remove_all(out);
  fsys::create_directories(out);
  // -L: the hub answers a large file with a redirect to its file host, as the real one does.
  std::vector<std::string> argv = {"curl", "-s", "-f", "-L", "-Z", "--parallel-max", "4"};
  for (std::size_t i = 0; i < urls.size(); ++i) {
    argv.push_back("-o");
    argv.push_back((out / std::to_string(i)).string());
    argv.push_back(urls[i]);
  }
  const double c0 = cpu_seconds(RUSAGE_CHILDREN);
  const double t0 = now_s();
  auto r = platform::run_capture(argv, platform::env_block());
  Figure f{now_s() - t0, cpu_seconds(RUSAGE_CHILDREN) - c0};
  if (!r || !r->status.success()) std::fprintf(stderr, "curl failed\n");
  return f;
}

void report(const char* what, double gib, const Figure& o, const Figure& c) {
  std::printf(
      "%-28s ours %8.1f MiB/s (%.3f CPU s/GiB)   curl %8.1f MiB/s (%.3f CPU s/GiB)   "
      "throughput ratio ours/curl %.2f\n",
      what, gib * 1024 / o.wall, o.cpu / gib, gib * 1024 / c.wall, c.cpu / gib, c.wall / o.wall);
}

}  // namespace

int main(int argc, char** argv) {
  platform::env_init_from_process();
  const std::size_t big_mib = argc > 1 ? std::stoul(argv[1]) : 512;
  const std::size_t many = argc > 2 ? std::stoul(argv[2]) : 256;
  const auto dir = fsys::temp_directory_path() / ("qb-bench-download-" + std::to_string(getpid()));
  platform::env_set("XDG_STATE_HOME", (dir / "state").string());
  fsys::create_directories(dir / "root" / "org" / "big");
  fsys::create_directories(dir / "root" / "org" / "many");
  write_random(dir / "root" / "org" / "big" / "model.bin", big_mib << 20, 1);
  for (std::size_t i = 0; i < many; ++i) {
    write_random(dir / "root" / "org" / "many" / ("f" + std::to_string(i) + ".bin"), 1 << 20,
                 static_cast<unsigned>(i + 2));
  }
  platform::SpawnOptions so;
  so.argv = {QB_HUB_SIM_BIN, "--root", (dir / "root").string()};
  so.env = platform::env_block();
  so.out = platform::Stdio::Pipe;
  auto child = platform::spawn_process(so);
  if (!child) {
    std::fprintf(stderr, "cannot start hub-sim: %s\n", child.error().c_str());
    return 1;
  }
  std::string endpoint;
  char c = 0;
  while (::read(child->out_fd, &c, 1) == 1 && c != '\n') endpoint += c;
  std::printf("hub-sim at %s; %zu MiB file, %zu x 1 MiB files\n", endpoint.c_str(), big_mib, many);

  // stderr carries one log line per file: keep it quiet.
  const auto o1 = ours(endpoint, "org/big", dir / "models");
  const auto c1 = with_curl({endpoint + "/org/big/resolve/main/model.bin"}, dir / "curl");
  report("one large file", static_cast<double>(big_mib) / 1024, o1, c1);
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < many; ++i) {
    urls.push_back(endpoint + "/org/many/resolve/main/f" + std::to_string(i) + ".bin");
  }
  const auto o2 = ours(endpoint, "org/many", dir / "models");
  const auto c2 = with_curl(urls, dir / "curl");
  report("many 1 MiB files", static_cast<double>(many) / 1024, o2, c2);

  ::kill(child->pid, SIGTERM);
  (void)platform::wait_process(child->pid);
  ::close(child->out_fd);
  fsys::remove_all(dir);
  return 0;
}
