// Kill -9 at random moments of a download's materialisation and of a conversion's install:
// after each kill a scan must find the model folder either the old one whole or the new one
// whole, never a mix, a part or nothing.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "convert/convert.hpp"
#include "download/downloads.hpp"
#include "download/log.hpp"
#include "models/folder_swap.hpp"
#include "models/scan.hpp"
#include "platform/env.hpp"

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 150;  // enough that removing a folder takes a while
constexpr int kKillsPerSwap = 26;
constexpr int kMaxRounds = 200;

// Every round reads each file back: a plain read, without a stream's buffer (costly under ASan).
std::string read(const fsys::path& p) {
  std::string out;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

void write(const fsys::path& p, const std::string& s) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// A model whose every file names its generation: config.json and kFiles weight files.
void make_template(const fsys::path& dir, const std::string& tag, bool index) {
  write(dir / "config.json", R"({"model_type":"llama","tag":")" + tag + "\"}");
  for (int i = 0; i < kFiles; ++i) {
    write(dir / "w" / (std::to_string(i) + ".safetensors"), tag + ":" + std::to_string(i));
  }
  if (index) write(dir / "quillberg_weight.json", tag);
}

// A copy made of hard links: cheap to set up again every round. Paths are made relative
// lexically: fsys::relative resolves every component on disk, a large share of a round.
void link_tree(const fsys::path& from, const fsys::path& to) {
  for (const auto& e : fsys::recursive_directory_iterator(from)) {
    const auto dest = to / e.path().lexically_relative(from);
    if (e.is_directory()) {
      fsys::create_directories(dest);
    } else {
      fsys::create_directories(dest.parent_path());
      fsys::create_hard_link(e.path(), dest);
    }
  }
}

std::set<std::string> files_of(const fsys::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fsys::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out.insert(it->path().lexically_relative(dir).generic_string());
  }
  return out;
}

struct Figures {
  int rounds = 0;
  int kills = 0;
  int old_whole = 0;
  int new_whole = 0;
};

class SwapKill : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fsys::temp_directory_path() / ("qb-swap-kill-" + std::to_string(::getpid()));
    fsys::remove_all(root_);
    models_ = root_ / "models";
    make_template(root_ / "old", "old", false);
    make_template(root_ / "new", "new", false);
    make_template(root_ / "conv", "conv", true);
    old_files_ = files_of(root_ / "old");
    new_files_ = files_of(root_ / "new");
    conv_files_ = files_of(root_ / "conv");
    state_home_.emplace("XDG_STATE_HOME", (root_ / "state").string());
  }
  void TearDown() override { fsys::remove_all(root_); }

  void reset(bool conversion) {
    fsys::remove_all(models_);
    fsys::create_directories(models_);
    link_tree(root_ / "old", models_ / "m");
    if (conversion) link_tree(root_ / "conv", qb::convert::staging_dir(models_, "m"));
  }

  // Which whole generation the folder is; a failure names what it holds instead.
  std::string generation() {
    (void)qb::models::scan_models_dir(models_);  // the recovery runs here
    for (const auto& e : fsys::directory_iterator(models_)) {
      const auto n = e.path().filename().string();
      if (n.starts_with(".replaced")) return "leftover " + n;
    }
    const auto have = files_of(models_ / "m");
    const auto cfg = read(models_ / "m" / "config.json");
    for (const auto& [tag, want] :
         {std::pair<std::string, const std::set<std::string>*>{"old", &old_files_},
          {"new", &new_files_},
          {"conv", &conv_files_}}) {
      if (cfg.find("\"" + tag + "\"") == std::string::npos) continue;
      if (have != *want)
        return fmt::format("{} with {} of {} files", tag, have.size(), want->size());
      for (const auto& f : have) {
        if (f.starts_with("w/") && !read(models_ / "m" / f).starts_with(tag + ":")) {
          return "mixed at " + f;
        }
      }
      return tag;
    }
    return fmt::format("no config ({} files)", have.size());
  }

  // Runs the swap in a child and kills it at random moments until enough kills landed.
  Figures run(bool conversion) {
    const auto swap = [&] {
      if (conversion) {
        auto r = qb::convert::install_converted(models_, "m");
        return r.has_value();
      }
      std::vector<qb::download::StagedFile> items;
      for (const auto& f : new_files_) items.push_back({f, root_ / "new" / f});
      return qb::download::materialize_download(items, models_, "m").has_value();
    };
    const auto child = [&]() -> pid_t {
      const pid_t pid = ::fork();
      if (pid == 0) ::_exit(swap() ? 0 : 3);
      return pid;
    };
    // How long one swap takes here, start of the child to its end.
    reset(conversion);
    const auto t0 = Clock::now();
    const pid_t probe = child();
    int status = 0;
    ::waitpid(probe, &status, 0);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(generation(), conversion ? "conv" : "new");

    std::mt19937 rng(std::random_device{}());
    // Within the time one swap took, so that most kills find the child still at work. On a
    // busy machine one swap's time varies: a child that finished before its kill narrows the
    // window, so the kills keep landing however the probe's figure came out.
    long window = std::max<long>(1, span.count() * 9 / 10);
    Figures f;
    while (f.kills < kKillsPerSwap && f.rounds < kMaxRounds) {
      ++f.rounds;
      reset(conversion);
      const pid_t pid = child();
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<long>(0, window)(rng)));
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      if (WIFSIGNALED(status)) {
        ++f.kills;
      } else {
        window = std::max<long>(1, window * 3 / 4);
      }
      const auto g = generation();
      if (g == "old") {
        ++f.old_whole;
      } else if (g == (conversion ? "conv" : "new")) {
        ++f.new_whole;
      } else {
        ADD_FAILURE() << "round " << f.rounds << ": the model is " << g;
        return f;
      }
    }
    std::printf("%s swap: %d kills in %d rounds (one swap %lld us): old whole %d, new whole %d\n",
                conversion ? "conversion" : "download", f.kills, f.rounds,
                static_cast<long long>(span.count()), f.old_whole, f.new_whole);
    return f;
  }

  fsys::path root_;
  std::optional<qb::platform::ScopedEnv> state_home_;  // the download log goes there
  fsys::path models_;
  std::set<std::string> old_files_;
  std::set<std::string> new_files_;
  std::set<std::string> conv_files_;
};

TEST_F(SwapKill, EveryKillLeavesOneWholeModel) {
  const auto dl = run(false);
  const auto cv = run(true);
  EXPECT_GE(dl.kills + cv.kills, 50);
  EXPECT_GE(dl.kills, 25);
  EXPECT_GE(cv.kills, 25);
}

}  // namespace
