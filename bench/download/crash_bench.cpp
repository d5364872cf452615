// bench_download_crash [files] [MiB each] [kills] [min ms] [max ms]: a multi-file download killed
// with SIGKILL at random moments and started again until it completes; reports the bytes the hub
// sent more than once per file (the re-fetch a crash costs) and checks every staged file's SHA-256
// against the hub's. The download runs in a child process (this program with "child"); the hub runs
// here so it can count what it sent.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "download/digest.hpp"
#include "download/log.hpp"
#include "download/staging.hpp"
#include "download/transfer.hpp"
#include "hub_sim.hpp"
#include "net/http_client.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace fsys = std::filesystem;
using namespace qb;

namespace {

// The same n and seed give the same bytes. Whole 8-byte words are filled, so a tail of n % 8 bytes
// would stay zero; main asks for whole MiB and leaves no tail.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const auto v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

// The models directory is the same for each run, so what a killed child left on disk is there for
// the next one.
int child(const std::string& endpoint, const fsys::path& models) {
  // Keeps the state under models too, so it outlives a kill and goes away with the temporary
  // directory.
  platform::env_set("XDG_STATE_HOME", (models / "state").string());
  download::TransferJob job{"org/crash",
                            std::nullopt,
                            std::nullopt,
                            models / ".hf-cache",
                            endpoint,
                            {},
                            net::http_client_in_force()};
  // Nothing here sets the cancel flag, so a run ends by finishing, failing or being killed.
  download::DownloadProgressReporter rep("crash", 0, {}, std::make_shared<std::atomic<bool>>());
  auto r = download::transfer_until_cancelled(job, rep);
  if (!r) std::fprintf(stderr, "download failed: %s\n", r.error().text.c_str());
  return r ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  platform::env_init_from_process();
  // Must come before the numeric arguments are parsed: std::stoul throws on "child".
  if (argc == 4 && std::string(argv[1]) == "child") return child(argv[2], argv[3]);
  const std::size_t files = argc > 1 ? std::stoul(argv[1]) : 6;
  const std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 96;
  const int kills = argc > 3 ? std::stoi(argv[3]) : 5;
  const int min_ms = argc > 4 ? std::stoi(argv[4]) : 1000;
  const int max_ms = argc > 5 ? std::stoi(argv[5]) : 4000;
  const auto dir = fsys::temp_directory_path() / ("qb-bench-crash-" + std::to_string(getpid()));
  fsys::create_directories(dir / "models");
  hubsim::HubSim hub;
  std::vector<std::string> names;
  std::vector<std::string> oids;
  for (std::size_t i = 0; i < files; ++i) {
    auto data = random_bytes(mib << 20, static_cast<unsigned>(i + 1));
    // The checksum is taken before data is moved into the hub. Seeds i + 1 give each file its own
    // content.
    oids.push_back(hubsim::HubSim::sha256_hex(data));
    names.push_back("f" + std::to_string(i) + ".bin");
    hub.add_file("org/crash", names.back(), std::move(data));
  }
  hub.set_commits("org/crash", {std::string(40, 'c')});
  hub.start();
  std::printf("%zu files x %zu MiB; commit interval 32 MiB; up to %d kills\n", files, mib, kills);
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  int killed = 0;
  int runs = 0;
  // One child per pass. With 5 kills, up to five passes end in SIGKILL and the next is left to
  // finish; a child that completes early ends the loop sooner.
  while (true) {
    ++runs;
    platform::SpawnOptions so;
    so.argv = {fsys::read_symlink("/proc/self/exe").string(), "child", hub.endpoint(),
               (dir / "models").string()};
    so.env = platform::env_block();
    so.err = platform::Stdio::Inherit;
    auto c = platform::spawn_process(so);
    if (!c) {
      std::fprintf(stderr, "cannot start the child: %s\n", c.error().c_str());
      return 1;
    }
    if (killed < kills) {
      const auto before = hub.total_bytes_sent();
      // Both bounds are inclusive, and the distribution requires min_ms <= max_ms.
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(min_ms, max_ms)(rng)));
      ::kill(c->pid, SIGKILL);
      auto st = platform::wait_process(c->pid);
      // The child may have exited before the signal came, so a kill counts only if the wait status
      // names SIGKILL.
      if (st && st->signal == SIGKILL) {
        ++killed;
        std::printf("run %d: killed after %.1f MiB\n", runs,
                    static_cast<double>(hub.total_bytes_sent() - before) / (1 << 20));
        continue;
      }
      if (st && st->success()) break;  // finished before the kill
      std::fprintf(stderr, "the child failed\n");
      return 1;
    }
    auto st = platform::wait_process(c->pid);
    if (!st || !st->success()) {
      std::fprintf(stderr, "the last run failed\n");
      return 1;
    }
    break;
  }
  std::uint64_t extra = 0;
  std::uint64_t worst = 0;
  int bad = 0;
  // Must name the same cache directory and repository that child() downloads into.
  const auto staged =
      dir / "models" / ".hf-cache" / download::hub_cache_dir_name("org/crash") / "files";
  for (std::size_t i = 0; i < files; ++i) {
    const auto sent = hub.bytes_sent("org/crash", names[i]);
    // The subtraction is unsigned and relies on the hub having sent each file in full at least
    // once: 110 MiB sent for a 96 MiB file gives 14 MiB.
    const auto over = sent - (static_cast<std::uint64_t>(mib) << 20);
    extra += over;
    worst = std::max(worst, over);
    if (download::sha256_file(staged / download::flat_file_name(names[i])) != oids[i]) ++bad;
  }
  // The last ratio divides by 32 MiB, the interval printed at the start: a worst case of 14 MiB
  // shows as 0.44.
  std::printf(
      "%d runs, %d kills: re-fetched %.1f MiB in all, at most %.1f MiB for one file "
      "(%.2f commit intervals); files with a wrong checksum: %d\n",
      runs, killed, static_cast<double>(extra) / (1 << 20), static_cast<double>(worst) / (1 << 20),
      static_cast<double>(worst) / (32 << 20), bad);
  hub.stop();
  fsys::remove_all(dir);
  // Only checksums decide the exit code here; the re-fetched amount is reported, not judged.
  return bad == 0 ? 0 : 1;
}
