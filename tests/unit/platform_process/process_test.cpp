/*
 * Checks starting, waiting for and ending child processes against real programs and the state the
 * kernel shows in /proc. Most children are started by spawn_process with an explicit argument list
 * and environment, often with a pipe for their output. They are then reaped by wait_process or a
 * background reaper, ended by kill_process_tree, or handed to SpawnedGroups, which signals and
 * reaps them. Where a test depends on a child having got somewhere, it reads a "ready" line or
 * polls /proc with a bounded number of tries. A pid stays taken until its process is reaped, and
 * several tests rest on that.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/env.hpp"
#include "platform/spawned_groups.hpp"

namespace {

using namespace qb::platform;

// Reads until end of file or an error, then closes the descriptor, so the caller must not use it
// again. End of file comes once every holder of the pipe's write end has closed it.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

struct Run {
  ExitStatus status;
  std::string out;
};

// Takes the options by value, as it switches stdout to a pipe and callers reuse theirs. The output
// is read to its end before the wait: a child that fills the pipe blocks until someone reads, and
// waiting first would then never return.
Run run(SpawnOptions o) {
  o.out = Stdio::Pipe;
  auto c = spawn_process(o);
  EXPECT_TRUE(c) << (c ? "" : c.error());
  if (!c) return {};
  Run r;
  r.out = read_all(c->out_fd);
  auto st = wait_process(c->pid);
  EXPECT_TRUE(st);
  r.status = *st;
  return r;
}

bool alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  // The program name in parentheses may itself hold spaces or brackets, so the last ")" is the
  // anchor. In "42 (sh) S 1" it is at index 6, and the state letter follows at 8. A zombie (Z)
  // counts as not alive, since it has ended and only waits to be reaped.
  return line[line.rfind(')') + 2] != 'Z';
}

TEST(Process, ArgumentsEnvironmentAndFolderAreExact) {
  auto dir = std::filesystem::temp_directory_path() / ("qbproc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  SpawnOptions o;
  // Each argument arrives as one, spaces and shell characters untouched.
  o.argv = {"printf", "%s|", "a b", "$HOME", "; echo no"};
  o.env = {"PATH=/usr/bin:/bin"};
  // printf repeats its format for each remaining argument, so every "|" marks where one argument
  // ended. An expanded $HOME or a split "a b" would change the text.
  EXPECT_EQ(run(o).out, "a b|$HOME|; echo no|");

  o.argv = {"env"};
  o.env = {"PATH=/usr/bin:/bin", "ONLY=1"};
  // The output holds just the two given entries, so nothing from the test's own environment was
  // added.
  EXPECT_EQ(run(o).out, "PATH=/usr/bin:/bin\nONLY=1\n");

  o.argv = {"pwd"};
  o.cwd = dir;
  EXPECT_EQ(run(o).out, dir.string() + "\n");
  std::filesystem::remove_all(dir);
}

TEST(Process, StartFailuresLeaveNoChild) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> cwd;
  } cases[] = {
      {{"no-such-program-qb-test"}, std::nullopt},
      {{"/nonexistent/prog"}, std::nullopt},
      {{"true"}, std::filesystem::path("/nonexistent-dir-qb")},
      {{"/etc/hostname"}, std::nullopt},  // not executable
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SpawnOptions o;
    o.argv = c.argv;
    o.env = {"PATH=/usr/bin:/bin"};
    o.cwd = c.cwd;
    auto r = spawn_process(o);
    EXPECT_FALSE(r) << (c.argv.empty() ? "" : c.argv[0]);
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
  int status;
  // With no children at all waitpid returns -1. It would return 0 for a child still running and a
  // pid for a zombie. The check covers the whole test process, so a child left by an earlier test
  // would fail it too.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // nothing left to reap
}

TEST(Process, InheritedDescriptorsAreClosedAndStdioIsNull) {
  // Without close-on-exec this descriptor would pass into the child, so it is spawn_process that
  // has to close it.
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 3);
  SpawnOptions o;
  o.argv = {"ls", "/proc/self/fd"};
  o.env = {"PATH=/usr/bin:/bin"};
  auto r = run(o);
  ::close(leaked);
  // 0, 1, 2 and the descriptor ls opens for the listing itself.
  std::istringstream ss(r.out);
  std::vector<int> fds;
  for (int fd; ss >> fd;) fds.push_back(fd);
  ASSERT_GE(fds.size(), 3u);
  EXPECT_LE(fds.size(), 4u) << r.out;
  // The number of the leaked descriptor can turn up legitimately: if it was 3, ls gets 3 for the
  // listing once it is closed. The count must therefore be 1 when the fourth entry has that number
  // and 0 otherwise.
  EXPECT_EQ(std::count(fds.begin(), fds.end(), leaked), fds.size() == 4 && fds[3] == leaked);

  o.argv = {"readlink", "/proc/self/fd/0"};
  EXPECT_EQ(run(o).out, "/dev/null\n");
}

TEST(Process, NewSessionAndNewGroup) {
  for (auto g : {ProcessGroup::NewSession, ProcessGroup::NewGroup}) {
    SpawnOptions o;
    o.argv = {"sleep", "5"};
    o.env = {"PATH=/usr/bin:/bin"};
    o.group = g;
    auto c = spawn_process(o);
    ASSERT_TRUE(c);
    // A session leader also leads its group, so this holds for both modes; only the session id
    // below tells them apart.
    EXPECT_EQ(::getpgid(c->pid), c->pid);
    if (g == ProcessGroup::NewSession)
      EXPECT_EQ(::getsid(c->pid), c->pid);
    else
      EXPECT_EQ(::getsid(c->pid), ::getsid(0));
    kill_process_tree(c->pid);
  }
}

// In the shell $$ is its own pid, so the shell itself dies of the signal and the text must name
// the signal, not an exit code.
TEST(Process, ExitTexts) {
  struct Case {
    std::vector<std::string> argv;
    std::string text;
  } cases[] = {
      {{"true"}, "exit code: 0"},
      {{"false"}, "exit code: 1"},
      {{"sh", "-c", "exit 3"}, "exit code: 3"},
      {{"sh", "-c", "kill -9 $$"}, "signal: 9 (SIGKILL)"},
      {{"sh", "-c", "kill -TERM $$"}, "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    SpawnOptions o;
    o.argv = c.argv;
    o.env = {"PATH=/usr/bin:/bin"};
    auto r = run(o);
    EXPECT_EQ(exit_text(r.status), c.text);
  }
}

TEST(Process, TreeKillEndsDescendantsOutsideTheGroup) {
  SpawnOptions o;
  // The grandchild leaves the group with its own session; only the /proc walk finds it.
  o.argv = {"sh", "-c", "sleep 30 & setsid sleep 31 & echo ready; wait"};
  o.env = {"PATH=/usr/bin:/bin"};
  o.group = ProcessGroup::NewGroup;
  o.out = Stdio::Pipe;
  auto c = spawn_process(o);
  ASSERT_TRUE(c);
  char buf[6];
  // "ready" and its newline make six bytes; the shell prints them after it has started both
  // background jobs.
  ASSERT_EQ(::read(c->out_fd, buf, 6), 6);
  ::close(c->out_fd);
  std::vector<pid_t> tree;
  for (int i = 0; i < 200 && tree.size() < 2; ++i) {
    tree = process_descendants(c->pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(tree.size(), 2u);
  kill_process_tree(c->pid);
  EXPECT_FALSE(alive(c->pid));
  // A killed descendant may stay a zombie until its new parent reaps it, which alive() counts as
  // ended.
  for (pid_t p : tree) EXPECT_FALSE(alive(p)) << p;
}

TEST(SpawnedGroups, EndTermsTheGroupThenKillsWhatStays) {
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    std::string script;  // runs in a session of its own; prints "ready" once all is started
    bool needs_kill;     // something in it outlives SIGTERM: it waits out the grace
    milliseconds grace;  // long where the SIGTERM alone must do, whatever the load
  } cases[] = {
      {"ends on SIGTERM", "sleep 30 & echo ready; wait", false, milliseconds(20000)},
      {"ignores SIGTERM", "trap '' TERM; sleep 30 & echo ready; wait", true, milliseconds(300)},
      // Outside the group: only SIGKILL by the /proc walk reaches it.
      {"leaves the group", "setsid sleep 31 & echo ready; wait", true, milliseconds(300)},
  };
  for (const auto& c : cases) {
    auto groups = std::make_shared<SpawnedGroups>();
    SpawnOptions o;
    o.argv = {"sh", "-c", c.script};
    o.env = {"PATH=/usr/bin:/bin"};
    o.group = ProcessGroup::NewSession;
    o.out = Stdio::Pipe;
    auto child = spawn_process(o);
    ASSERT_TRUE(child) << c.name;
    // From here on the group object does the reaping, so the test does not call wait_process for
    // this pid.
    groups->adopt(child->pid);
    char buf[6];
    ASSERT_EQ(::read(child->out_fd, buf, 6), 6) << c.name;
    ::close(child->out_fd);
    // Until the background job runs sleep (after its setsid, if any).
    auto sleeping = [](const std::vector<pid_t>& t) {
      std::string comm;
      // The name in comm changes to "sleep" only at exec, which comes after setsid. Before that
      // the job is still in the shell's group, where SIGTERM would end it and the "leaves the
      // group" case would test nothing.
      if (t.size() == 1) std::ifstream("/proc/" + std::to_string(t[0]) + "/comm") >> comm;
      return comm == "sleep";
    };
    std::vector<pid_t> tree;
    for (int i = 0; i < 400 && !sleeping(tree); ++i) {
      tree = process_descendants(child->pid);
      if (!sleeping(tree)) std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(sleeping(tree)) << c.name;
    // Only the adopted leader is listed, not the sleep below it.
    EXPECT_EQ(groups->alive(), std::vector<pid_t>{child->pid}) << c.name;

    auto start = std::chrono::steady_clock::now();
    groups->end(child->pid, c.grace);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(groups->alive().empty()) << c.name;  // reaped
    EXPECT_TRUE(process_gone(tree[0])) << c.name;
    // A stubborn process costs the full grace before SIGKILL, so the time taken is at least 300
    // ms. In the other case end() must return as soon as the group is gone, well before its 20
    // seconds.
    if (c.needs_kill)
      EXPECT_GE(took, c.grace) << c.name;
    else
      EXPECT_LT(took, c.grace) << c.name;
    groups->end(child->pid, c.grace);  // once reaped, nothing is signalled
    // The count is of adoptions made, so it stays 1 after the group has ended.
    EXPECT_EQ(groups->adopted(), 1u);
  }
}

bool write_text(const char* path, const std::string& text) {
  // The file must already exist, as there is no O_CREAT: the callers write to entries in /proc.
  // The text goes out in one write, and a short write counts as failure.
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// In a pid namespace of its own (where it is pid 1 and may choose the next pid): a daemon
// that ignores SIGTERM, its worker ended by the SIGTERM and reaped by the daemon, the
// worker's pid taken at once by a stranger. The SIGKILL after the grace must miss it.
// Exit code: 0 spared, 1 killed, 2 set-up failed.
[[noreturn]] void reused_pid_scene() {
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  // The new pid namespace needs its own proc mount, or /proc would still show the pids of the
  // outer one. Making the mounts private first keeps this one from spreading outside.
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) _exit(2);
  pid_t leader = ::fork();
  if (leader == 0) {
    ::setpgid(0, 0);
    // The worker is forked before SIGTERM is ignored, because an ignored signal is inherited. It
    // thus keeps the default action and dies of the SIGTERM that its parent survives.
    pid_t worker = ::fork();
    if (worker == 0) {
      while (true) ::pause();
    }
    ::signal(SIGTERM, SIG_IGN);
    int st = 0;
    while (::waitpid(worker, &st, 0) < 0 && errno == EINTR) {
    }
    while (true) ::pause();
  }
  ::setpgid(leader, leader);
  auto groups = std::make_shared<SpawnedGroups>();
  groups->adopt(leader);
  std::vector<pid_t> tree;
  for (int i = 0; i < 500 && tree.size() != 1; ++i) {
    tree = process_descendants(leader);
    if (tree.size() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (tree.size() != 1) _exit(2);
  const pid_t worker = tree[0];
  // end() blocks for the grace, so it runs in a thread while this one swaps the pid within those
  // 1500 ms.
  std::thread ending([&] { groups->end(leader, std::chrono::milliseconds(1500)); });
  // The /proc entry disappears only when the worker has been reaped, which is also when its pid
  // becomes free.
  auto gone = [&] { return !std::filesystem::exists("/proc/" + std::to_string(worker)); };
  for (int i = 0; i < 1000 && !gone(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The kernel gives the next process the number after ns_last_pid, so with worker 3 a written 2
  // makes the next fork get 3 again.
  if (!gone() || !write_text("/proc/sys/kernel/ns_last_pid", std::to_string(worker - 1))) _exit(2);
  pid_t stranger = ::fork();
  // The stranger moves to a group of its own, so a signal to the leader's group cannot hit it;
  // only one sent to the remembered pid could.
  if (stranger == 0) {
    ::setpgid(0, 0);
    while (true) ::pause();
  }
  if (stranger != worker) _exit(2);
  ending.join();
  int st = 0;
  // WNOHANG returns 0 while the child still runs. The join before it ensures that any SIGKILL has
  // been sent by now. When pid 1 exits, the kernel ends what is left in the namespace.
  const bool spared = ::waitpid(stranger, &st, WNOHANG) == 0;
  _exit(spared ? 0 : 1);
}

TEST(SpawnedGroups, AReapedDescendantsPidTakenByAnotherProcessIsNotSignalled) {
  pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    ::alarm(30);
    // The ids are read before unshare, because in the new user namespace they have no mapping
    // until uid_map and gid_map are written.
    const auto uid = ::getuid();
    const auto gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(77);
    // Without privileges the kernel accepts a gid_map only after setgroups has been denied, so
    // this write must come first.
    write_text("/proc/self/setgroups", "deny");
    if (!write_text("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)) ||
        !write_text("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid)))
      _exit(77);
    // unshare moves only later children into the new pid namespace, not the caller, hence one more
    // fork.
    pid_t init = ::fork();  // pid 1 of the new namespace
    if (init == 0) reused_pid_scene();
    int st = 0;
    while (::waitpid(init, &st, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 3);
  }
  int st = 0;
  while (::waitpid(outer, &st, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(st)) << st;
  if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no user namespaces here";
  EXPECT_EQ(WEXITSTATUS(st), 0) << "1: the process that took the pid got SIGKILL; 2: set-up";
}

TEST(SpawnedGroups, AChildThatEndsByItselfIsReaped) {
  auto groups = std::make_shared<SpawnedGroups>();
  SpawnOptions o;
  o.argv = {"true"};
  o.env = {"PATH=/usr/bin:/bin"};
  o.group = ProcessGroup::NewGroup;
  auto c = spawn_process(o);
  ASSERT_TRUE(c);
  groups->adopt(c->pid);
  for (int i = 0; i < 400 && !groups->alive().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(groups->alive().empty());
  // end() was not called, and a zombie would still have its /proc entry, so a missing one shows
  // that the child was reaped.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(c->pid)));
  groups->end_all(std::chrono::milliseconds(0));  // nothing left to end
}

TEST(Process, BackgroundReaperLeavesNoZombie) {
  SpawnOptions o;
  o.argv = {"true"};
  o.env = {"PATH=/usr/bin:/bin"};
  auto c = spawn_process(o);
  ASSERT_TRUE(c);
  reap_in_background(c->pid);
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    gone = !std::filesystem::exists("/proc/" + std::to_string(c->pid));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone);
}

TEST(Process, ProgramLookupFollowsTheGivenPath) {
  EXPECT_EQ(find_program("sh", "/nonexistent:/bin"), std::filesystem::path("/bin/sh"));
  EXPECT_EQ(find_program("sh", "/nonexistent"), std::nullopt);
  // A name with a slash is taken as a path and the search list is not used, so an empty list does
  // no harm.
  EXPECT_EQ(find_program("/bin/sh", ""), std::filesystem::path("/bin/sh"));
  EXPECT_EQ(find_program("", "/bin"), std::nullopt);
}

TEST(Process, ExitSeenWithoutReapingKeepsThePidTaken) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "exit 3"};
  o.env = {"PATH=/usr/bin:/bin"};
  auto c = spawn_process(o);
  ASSERT_TRUE(c);
  auto seen = wait_process_exit_keep(c->pid);
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(seen->code, 3);
  // Signal 0 sends nothing and only tests whether the pid exists, which is still true for a
  // zombie. After wait_process below the same call fails.
  EXPECT_EQ(::kill(c->pid, 0), 0);  // a zombie: still ours, not reusable
  auto reaped = wait_process(c->pid);
  ASSERT_TRUE(reaped);
  EXPECT_EQ(reaped->code, 3);
  EXPECT_NE(::kill(c->pid, 0), 0);
}

TEST(Process, RunCaptureTakesStdoutOnly) {
  auto r =
      run_capture({"sh", "-c", "printf 'out\\n'; printf err >&2; exit 2"}, {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->status.code, 2);
  // A program that cannot start is an error, whereas one that ran and exited with 2 is a result
  // with that status.
  EXPECT_FALSE(run_capture({"/nonexistent/qb", "--version"}, {}));
}

}  // namespace
