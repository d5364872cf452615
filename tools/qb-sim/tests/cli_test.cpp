// The `qb` command lines the back end runs, and the standalone daemon.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixture.hpp"

namespace simtest {
namespace {

using json = nlohmann::json;

// Runs the qb program as a child process and checks what its caller sees: exit codes, output text,
// files left on disk and processes that remain. Commands that end by themselves go through run_qb,
// which yields the exit code and the output; the others go through spawn_qb and a Proc that the
// test waits on or kills. Behaviour is varied by variables passed to a single child, so one case
// leaves no setting behind for the next. Tests that talk to a daemon poll /health first, because
// the port answers only some time after the spawn.
class CliTest : public SimTest {};

TEST_F(CliTest, VersionOutput) {
  EXPECT_EQ(run_qb({"--version"}), std::make_pair(0, std::string("quillberg version 0.2.0\n")));
  EXPECT_EQ(run_qb({"--version"}, {"QBSIM_VERSION=0.1.2"}).second, "quillberg version 0.1.2\n");
  EXPECT_EQ(run_qb({"--version"}, {"QBSIM_VERSION_OUTPUT=qb 1.0\n"}).second, "qb 1.0\n");
  EXPECT_EQ(run_qb({"--version"}, {"QBSIM_VERSION_EXIT=3"}).first, 3);
}

TEST_F(CliTest, ServeHelpGpuVariants) {
  struct Case {
    const char* mode;
    int rc;
    const char* has;
    // The trailing blank in "--gpu " matters: a bare "--gpu" is also part of "--gpus" and
    // "--gpu=". The "no" case uses the bare form for just that reason, to rule out every spelling
    // at once.
    const char* lacks;
  } cases[] = {{"yes", 0, "\n  --gpu GPU_UUIDS ", "--gpus"},
               {"no", 0, "--port", "--gpu"},
               {"gpus", 0, "  --gpus ", "--gpu "},
               {"equals", 0, "  --gpu=", "--gpu "},
               {"exit:2", 2, "", "--port"}};
  for (auto& c : cases) {
    auto [rc, out] = run_qb({"serve", "--help"}, {std::string("QBSIM_HELP_GPU=") + c.mode});
    EXPECT_EQ(rc, c.rc) << c.mode;
    EXPECT_NE(out.find(c.has), std::string::npos) << c.mode << out;
    EXPECT_EQ(out.find(c.lacks), std::string::npos) << c.mode << out;
  }
}

TEST_F(CliTest, WarmupModes) {
  std::string m = models + "/Demo-Dense-0.5B";
  auto [rc, out] = run_qb({"warmup", "--model", m}, {"QBSIM_TIME_SCALE=0.05"});
  EXPECT_EQ(rc, 0);
  // With a start position of 0, rfind can match only at the very beginning, so nothing may be
  // printed before this line.
  EXPECT_EQ(out.rfind("warmup: compiling kernels for " + m + "\n", 0), 0u) << out;
  EXPECT_NE(out.find("warmup: 5/5"), std::string::npos);
  struct Case {
    const char* mode;
    int rc;
    const char* has;
  } cases[] = {{"fail:3", 3, "\nRuntimeError: kernel compilation failed"},
               {"fail-silent:4", 4, ""},
               {"signal:9", -9, ""},
               {"crlf", 0, "kernels for "},
               {"badutf8", 0, "warmup: \xff\xfe"}};
  for (auto& c : cases) {
    auto [r, o] = run_qb({"warmup", "--model", m},
                         {std::string("QBSIM_WARMUP=") + c.mode, "QBSIM_TIME_SCALE=0.05"});
    EXPECT_EQ(r, c.rc) << c.mode;
    // An empty `has` is found in any output, so the two silent modes need the exact comparison
    // below.
    EXPECT_NE(o.find(c.has), std::string::npos) << c.mode;
    if (std::string(c.mode) == "fail-silent:4" || std::string(c.mode) == "signal:9") {
      EXPECT_EQ(o, "") << c.mode;
    }
    if (std::string(c.mode) == "crlf") {
      EXPECT_NE(o.find("\r\n"), std::string::npos);
    }
  }
  // A hanging tree dies completely with its process group.
  Proc p = spawn_qb({"warmup", "--model", m}, {"QBSIM_WARMUP=tree"}, true);
  // The tree is recorded before the kill, since the parent links that process_tree follows are
  // gone afterwards. Three entries are the root, which comes first, and two descendants.
  std::vector<pid_t> tree;
  ASSERT_TRUE(wait_until([&] {
    tree = qbsim::process_tree(p.pid);
    return tree.size() == 3;
  }));
  ::kill(-p.pid, SIGKILL);
  // The negative pid in the kill addresses the whole group, so p.pid has to be a group leader.
  // This wait covers the direct child only; the descendants are polled by pid.
  EXPECT_EQ(p.wait_exit(), -9);
  for (pid_t t : tree) EXPECT_TRUE(wait_until([&] { return !qbsim::process_alive(t); }, 3000)) << t;
}

TEST_F(CliTest, LocalBenchWritesAProfile) {
  std::string cache = dir + "/cache";
  std::vector<std::string> env = {"XDG_CACHE_HOME=" + cache, "QUILLBERG_BENCH_PROGRESS=1",
                                  "QBSIM_TIME_SCALE=0.05"};
  auto [rc, out] = run_qb({"bench", "bw", "--gpu", "GPU-xyz"}, env);
  EXPECT_EQ(rc, 0) << out;
  // The leading newline requires the marker to start a line of its own.
  EXPECT_NE(out.find("\nQBBENCH 1 12 cpu stream read\n"), std::string::npos) << out;
  EXPECT_NE(out.find("QBBENCH 12 12 summary\n"), std::string::npos);
  // The profile's file name isn't known here, so the directory is searched. If it can't be opened,
  // `found` stays empty and the assertion stops the test before anything is parsed.
  std::string found;
  if (DIR* d = ::opendir((cache + "/quillberg/benchbw").c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name).ends_with(".json")) found = e->d_name;
    ::closedir(d);
  }
  ASSERT_FALSE(found.empty());
  auto prof = json::parse(*qbsim::read_file(cache + "/quillberg/benchbw/" + found));
  EXPECT_EQ(prof["gpu"]["uuid"], "GPU-xyz");
  EXPECT_EQ(run_qb({"bench", "bw"}, {"XDG_CACHE_HOME=" + cache, "QBSIM_TIME_SCALE=0.05"})
                .second.find("QBBENCH"),
            std::string::npos)
      << "no progress lines without the variable";
  auto fail = run_qb({"bench", "bw"},
                     {"QBSIM_BENCH=fail:5", "XDG_CACHE_HOME=" + cache, "QBSIM_TIME_SCALE=0.05"});
  EXPECT_EQ(fail.first, 5);
  EXPECT_NE(fail.second.find("ERROR: bench failed"), std::string::npos);
  // The first cache already holds a benchbw directory, so proving that none gets created takes a
  // fresh one.
  std::string other = dir + "/cache2";
  EXPECT_EQ(run_qb({"bench", "bw"},
                   {"QBSIM_BENCH=noprofile", "XDG_CACHE_HOME=" + other, "QBSIM_TIME_SCALE=0.05"})
                .first,
            0);
  struct stat st {};
  EXPECT_NE(::stat((other + "/quillberg/benchbw").c_str(), &st), 0);
  auto mal =
      run_qb({"bench", "bw"}, {"QBSIM_BENCH=malformed-progress", "QUILLBERG_BENCH_PROGRESS=1",
                               "XDG_CACHE_HOME=" + other, "QBSIM_TIME_SCALE=0.05"});
  EXPECT_NE(mal.second.find("\nQBBENCH 2\n"), std::string::npos);
}

TEST_F(CliTest, LaunchTools) {
  auto [rc, out] = run_qb({"launch", "claude", "--server", "http://127.0.0.1:1919/v1"});
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("http://127.0.0.1:1919/v1"), std::string::npos);
  EXPECT_EQ(run_qb({"launch", "codex", "--install-only", "-y"}).first, 0);
  EXPECT_EQ(run_qb({"launch", "hermes", "--server", "u"}, {"QBSIM_LAUNCH=fail:3"}).first, 3);
  EXPECT_EQ(run_qb({"launch", "nope", "--server", "u"}).first, 2);
  Proc dsh = spawn_qb({"launch", "dsh", "--server", "u"});
  // -1000 stands for a process still running after the 300 ms; it can't be confused with an exit
  // code or a negated signal number.
  EXPECT_EQ(dsh.wait_exit(300), -1000) << "dsh stays running";
  dsh.kill_now();
  // HOME points into the test directory, so the installed marker doesn't land in the real home.
  std::string home = dir + "/home";
  EXPECT_EQ(run_qb({"launch", "opencode", "--install-only", "-y"},
                   {"HOME=" + home, "QBSIM_LAUNCH_MARKERS=1"})
                .first,
            0);
  EXPECT_EQ(::access((home + "/.opencode/bin/opencode").c_str(), X_OK), 0);
}

TEST_F(CliTest, DaemonCommandLine) {
  uint16_t p = free_port();
  Proc d = spawn_qb({"daemon", "--host", "127.0.0.1", "--port", std::to_string(p)},
                    {"QBSIM_TIME_SCALE=0.05"});
  // Within a second on an idle machine; a loaded one may take longer to start any process.
  EXPECT_TRUE(wait_until([&] { return get(p, "/health").status == 200; }, 10000)) << "answers";
  // A second daemon on the same port fails rather than waits (the deadline only ends a hang).
  auto [rc, out] =
      run_qb({"daemon", "--host", "127.0.0.1", "--port", std::to_string(p)}, {}, 30000);
  EXPECT_EQ(rc, 1) << out;
  // /shutdown: answered, then /health stops answering.
  EXPECT_EQ(post(p, "/shutdown", json::object()).status, 200);
  EXPECT_EQ(d.wait_exit(30000), 0);
  EXPECT_FALSE(get(p, "/health").got_status);
  EXPECT_EQ(run_qb({"daemon", "--host", "10.1.2.3", "--port", std::to_string(free_port())}).first,
            1);
  EXPECT_EQ(
      run_qb({"daemon", "--port", std::to_string(free_port())}, {"QBSIM_DAEMON_EXIT=7"}).first, 7);
}

TEST_F(CliTest, DaemonCrashTakesTheEngineWithIt) {
  uint16_t p = free_port();
  Proc d = spawn_qb({"daemon", "--host", "127.0.0.1", "--port", std::to_string(p), "--sim-control"},
                    {"QBSIM_TIME_SCALE=0.05"});
  ASSERT_TRUE(wait_until([&] { return get(p, "/health").status == 200; }));
  auto r = post(
      p, "/engine/start",
      {{"args", json::array()}, {"model", models + "/Demo-Dense-0.5B"}, {"port", free_port()}});
  ASSERT_EQ(r.status, 200);
  // The pid is kept now because the daemon can't be asked for it after the crash.
  pid_t engine = r.json()["pid"].get<pid_t>();
  EXPECT_FALSE(post(p, "/_sim/crash", json::object()).got_status);
  EXPECT_EQ(d.wait_exit(), -9);
  // The engine is the daemon's child and not this process's, so it is watched by pid instead of
  // being waited for.
  EXPECT_TRUE(wait_until([&] { return !qbsim::process_alive(engine); }, 3000));
}

TEST_F(CliTest, DaemonTokenFromTheEnvironment) {
  uint16_t p = free_port();
  Proc d = spawn_qb({"daemon", "--host", "127.0.0.1", "--port", std::to_string(p)},
                    {"QUILLBERG_DAEMON_TOKEN=abc"});
  ASSERT_TRUE(wait_until([&] { return get(p, "/health").status == 200; }));
  EXPECT_EQ(get(p, "/engine/status").status, 401);
  EXPECT_EQ(get(p, "/engine/status", {{"X-QB-Token", "abc"}}).status, 200);
  // /shutdown gets the token as well; /health above was polled without one.
  EXPECT_EQ(post(p, "/shutdown", json::object(), {{"X-QB-Token", "abc"}}).status, 200);
  EXPECT_EQ(d.wait_exit(), 0);
}

TEST_F(CliTest, SeedModelsAreReadableAndKept) {
  auto t = qbsim::read_safetensors_dir(models + "/Demo-MoE-2B-A0.4B");
  ASSERT_TRUE(t.has_value()) << t.error();
  size_t experts = 0;
  // The bool counts as 0 or 1, so the sum is the number of expert tensors, 384 in all.
  for (auto& x : *t) experts += qbsim::is_expert_tensor(x.name);
  EXPECT_EQ(experts, 8u * 16u * 3u);
  struct stat st {};
  ASSERT_EQ(::stat((models + "/Demo-Dense-0.5B/model.safetensors").c_str(), &st), 0);
  // st_blocks counts units of 512 bytes. A file with a nominal size of 200 MB may therefore occupy
  // less than 2 MB on disk.
  EXPECT_LT(st.st_blocks * 512, st.st_size / 100) << "sparse data";
  EXPECT_TRUE(qbsim::read_file(models + "/Demo-Dense-0.5B-QBW/quillberg_weight.json").has_value());
  EXPECT_EQ(qbsim::read_file(models + "/Demo-Tiny-GGUF/demo-tiny-Q4_K_M.gguf")->substr(0, 4),
            "GGUF");
  // The directory is already seeded, so this second run must report models as kept.
  auto [rc, out] = run_qb({"sim", "seed-models", models});
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("kept"), std::string::npos);
}

}  // namespace
}  // namespace simtest
