// bench_download [big MiB] [many files]: one large file and a repository of many 1 MiB
// files, served by hub-sim (its own process) on loopback; our transfer (with SHA-256 of the
// large file) against curl fetching the same bytes in the same run. With QB_BENCH_PROXY
// (an http://host:port proxy, e.g. the squid of run.sh) each pair runs through it too; the
// hub then listens on 127.0.0.3, an address no client takes for loopback.
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "download/log.hpp"
#include "download/transfer.hpp"
#include "net/http_client.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace fsys = std::filesystem;
using namespace qb;

namespace {

struct Usage {
  double cpu = 0;
  long switches = 0;  // context switches, voluntary and not
};

Usage usage(int who) {
  rusage u{};
  getrusage(who, &u);
  return {static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
              static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6,
          u.ru_nvcsw + u.ru_nivcsw};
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
  long switches = 0;
};

Figure since(double t0, const Usage& u0, int who) {
  const auto u = usage(who);
  return {now_s() - t0, u.cpu - u0.cpu, u.switches - u0.switches};
}

// proxy: none for direct connections.
Figure ours(const std::string& endpoint, const std::string& repo, const fsys::path& models,
            const std::optional<std::string>& proxy) {
  fsys::remove_all(models);
  net::ProxySettings ps;
  ps.mode = net::ProxyMode::off;
  if (proxy) {
    auto p = net::parse_proxy_url(*proxy, true);
    if (!p) {
      std::fprintf(stderr, "QB_BENCH_PROXY is no proxy URL: %s\n", proxy->c_str());
      std::exit(2);
    }
    ps.mode = net::ProxyMode::custom;
    ps.proxy = *p;
    ps.source = net::ProxySource::custom;
  }
  download::TransferJob job{repo,
                            std::nullopt,
                            std::nullopt,
                            models / ".hf-cache",
                            endpoint,
                            {},
                            net::build_http_client(ps)};
  download::DownloadProgressReporter rep("bench", 0, {}, std::make_shared<std::atomic<bool>>());
  const auto u0 = usage(RUSAGE_SELF);
  const double t0 = now_s();
  auto r = download::transfer_until_cancelled(job, rep);
  const auto f = since(t0, u0, RUSAGE_SELF);
  if (!r) std::fprintf(stderr, "download failed: %s\n", r.error().text.c_str());
  return f;
}

// curl writes into files too (without flushing them to disk, which ours does every 32 MiB).
Figure with_curl(const std::vector<std::string>& urls, const fsys::path& out,
                 const std::optional<std::string>& proxy) {
  fsys::remove_all(out);
  fsys::create_directories(out);
  // -L: the hub answers a large file with a redirect to its file host, as the real one does.
  std::vector<std::string> argv = {"curl", "-s", "-f", "-L", "-Z", "--parallel-max", "4"};
  if (proxy) {
    // An empty list: no address skips the proxy, whatever the environment says.
    argv.insert(argv.end(), {"--proxy", *proxy, "--noproxy", ""});
  }
  for (std::size_t i = 0; i < urls.size(); ++i) {
    argv.push_back("-o");
    argv.push_back((out / std::to_string(i)).string());
    argv.push_back(urls[i]);
  }
  const auto u0 = usage(RUSAGE_CHILDREN);
  const double t0 = now_s();
  auto r = platform::run_capture(argv, platform::env_block());
  const auto f = since(t0, u0, RUSAGE_CHILDREN);
  if (!r || !r->status.success()) std::fprintf(stderr, "curl failed\n");
  return f;
}

void report(const std::string& what, double gib, const Figure& o, const Figure& c) {
  std::printf(
      "%-34s ours %7.1f MiB/s %.3f CPU s/GiB %7ld switches   curl %7.1f MiB/s %.3f CPU s/GiB "
      "%7ld switches   ours/curl: throughput %.2f CPU %.2f switches %.1f\n",
      what.c_str(), gib * 1024 / o.wall, o.cpu / gib, o.switches, gib * 1024 / c.wall, c.cpu / gib,
      c.switches, c.wall / o.wall, o.cpu / c.cpu,
      static_cast<double>(o.switches) / static_cast<double>(std::max(1L, c.switches)));
  std::fflush(stdout);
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
  const auto proxy = platform::env_get("QB_BENCH_PROXY");
  const bool proxied = proxy && !proxy->empty();
  platform::SpawnOptions so;
  so.argv = {QB_HUB_SIM_BIN, "--root", (dir / "root").string()};
  if (proxied) so.argv.insert(so.argv.end(), {"--address", "127.0.0.3"});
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
  std::printf("hub-sim at %s; %zu MiB file, %zu x 1 MiB files%s\n", endpoint.c_str(), big_mib, many,
              proxied ? fmt::format(", through {} too", *proxy).c_str() : "");

  std::vector<std::string> urls;
  for (std::size_t i = 0; i < many; ++i) {
    urls.push_back(endpoint + "/org/many/resolve/main/f" + std::to_string(i) + ".bin");
  }
  std::vector<std::optional<std::string>> ways = {std::nullopt};
  if (proxied) ways.push_back(*proxy);
  for (const auto& way : ways) {
    const std::string via = way ? " through the proxy" : "";
    // stderr carries one log line per file: keep it quiet.
    const auto o1 = ours(endpoint, "org/big", dir / "models", way);
    const auto c1 = with_curl({endpoint + "/org/big/resolve/main/model.bin"}, dir / "curl", way);
    report("one large file" + via, static_cast<double>(big_mib) / 1024, o1, c1);
    const auto o2 = ours(endpoint, "org/many", dir / "models", way);
    const auto c2 = with_curl(urls, dir / "curl", way);
    report("many 1 MiB files" + via, static_cast<double>(many) / 1024, o2, c2);
  }

  ::kill(child->pid, SIGTERM);
  (void)platform::wait_process(child->pid);
  ::close(child->out_fd);
  fsys::remove_all(dir);
  return 0;
}
