#include "platform/spawned_groups.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "platform/process.hpp"

namespace qb::platform {
namespace {

// A group with a member left that has not ended (a zombie whose parent does not reap it
// counts as ended); while it has members its id cannot be handed to another process.
bool group_alive(pid_t leader) {
  if (::killpg(leader, 0) != 0 && errno == ESRCH) return false;
  DIR* d = ::opendir("/proc");
  if (!d) return true;
  bool alive = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    if (pgrp == leader && state != "Z") {
      alive = true;
      break;
    }
  }
  ::closedir(d);
  return alive;
}

// The fields of /proc/PID/stat after the comm: field 4 (ppid) and 22 (start time, in clock
// ticks since boot).
struct StatFields {
  pid_t ppid = 0;
  unsigned long long start = 0;
};
std::optional<StatFields> read_stat(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  StatFields out;
  long ppid = 0;
  if (!(rest >> field >> ppid)) return std::nullopt;
  out.ppid = static_cast<pid_t>(ppid);
  for (int i = 5; i < 22; ++i)
    if (!(rest >> field)) return std::nullopt;
  if (!(rest >> out.start)) return std::nullopt;
  return out;
}

unsigned long long boot_ticks_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  const auto hz = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
  return static_cast<unsigned long long>(ts.tv_sec) * hz +
         static_cast<unsigned long long>(ts.tv_nsec) * hz / 1000000000ULL;
}

}  // namespace

std::vector<SpawnedGroups::Pinned> SpawnedGroups::pin_descendants(pid_t root) {
  // Taken before the walk: a process started before it is the one the walk saw at its pid.
  const auto before = boot_ticks_now();
  auto links = system_process_table().links();
  auto tree = process_tree(links, root);
  const std::set<pid_t> members(tree.begin(), tree.end());
  std::vector<Pinned> out;
  for (std::size_t i = 1; i < tree.size(); ++i) {
    const pid_t pid = tree[i];
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
    if (!fd) continue;  // gone already
    // The pidfd holds whatever has the pid now; it is kept only if that is the process the
    // walk saw: still a child of the tree, or started before the walk.
    auto now = read_stat(pid);
    if (!now) continue;
    const bool same = members.contains(now->ppid) || now->start < before;
    if (!same) continue;
    out.push_back(Pinned{pid, std::move(fd)});
  }
  return out;
}

bool SpawnedGroups::Pinned::gone() const {
  pollfd p{fd.get(), POLLIN, 0};
  // A pidfd reads as ready once its process has ended (a zombie has ended).
  return ::poll(&p, 1, 0) != 0;
}

void SpawnedGroups::Pinned::signal(int sig) const {
  (void)::syscall(SYS_pidfd_send_signal, fd.get(), sig, nullptr, 0u);
}

void SpawnedGroups::adopt(pid_t leader, std::function<void(const ExitStatus&)> on_exit) {
  std::size_t serial;
  {
    std::lock_guard lk(mu_);
    serial = ++adopted_;
    children_[leader] = Entry{false, serial};
  }
  auto self = shared_from_this();
  try {
    // Detached on purpose: a daemon may outlive every other part of the program, and the
    // process ends with _exit.
    std::thread([self, leader, serial, on_exit = std::move(on_exit)] {
      auto status = wait_process_exit_keep(leader);
      if (on_exit && status) on_exit(*status);
      auto mine = [&] {
        auto it = self->children_.find(leader);
        return it != self->children_.end() && it->second.serial == serial ? it
                                                                          : self->children_.end();
      };
      {
        std::lock_guard lk(self->mu_);
        if (auto it = mine(); it != self->children_.end()) it->second.exited = true;
      }
      (void)wait_process(leader);
      {
        std::lock_guard lk(self->mu_);
        if (auto it = mine(); it != self->children_.end()) self->children_.erase(it);
      }
      self->reaped_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

void SpawnedGroups::end(pid_t leader, std::chrono::milliseconds grace) {
  end_each({leader}, grace);
}

void SpawnedGroups::end_all(std::chrono::milliseconds grace) {
  end_each(alive(), grace);
}

void SpawnedGroups::end_each(const std::vector<pid_t>& leaders, std::chrono::milliseconds grace) {
  using clock = std::chrono::steady_clock;
  std::vector<pid_t> mine;
  std::vector<Pinned> outside;
  std::unique_lock lk(mu_);
  for (pid_t p : leaders) {
    // A child marked as not ended is not reaped yet (that waits for the lock): its pid is
    // still its own.
    auto it = children_.find(p);
    if (it == children_.end()) continue;
    mine.push_back(p);
    if (it->second.exited) continue;
    // Collected first: once the child dies its descendants are re-parented.
    // Each pinned by a pidfd: a descendant reaped meanwhile leaves its pid to whoever comes
    // next, and only the pidfd still tells the two apart.
    for (auto& d : pin_descendants(p)) outside.push_back(std::move(d));
    ::killpg(p, SIGTERM);
    ::kill(p, SIGTERM);  // also when it left its group
  }
  if (mine.empty()) return;
  auto all_gone = [&] {
    for (pid_t p : mine)
      if (children_.contains(p) || group_alive(p)) return false;
    for (const auto& d : outside)
      if (!d.gone()) return false;
    return true;
  };
  // Polled: a group member or a descendant ending wakes nobody.
  constexpr auto kPoll = std::chrono::milliseconds(10);
  auto until = clock::now() + grace;
  while (!all_gone() && clock::now() < until) reaped_.wait_for(lk, kPoll);
  if (all_gone()) return;
  for (pid_t p : mine) {
    auto it = children_.find(p);
    // A reaped leader's group id stays taken only while the group has members.
    if (it != children_.end() || group_alive(p)) ::killpg(p, SIGKILL);
    if (it != children_.end() && !it->second.exited) ::kill(p, SIGKILL);
  }
  for (const auto& d : outside)
    if (!d.gone()) d.signal(SIGKILL);
  until = clock::now() + std::chrono::seconds(5);
  while (!all_gone() && clock::now() < until) reaped_.wait_for(lk, kPoll);
}

std::vector<pid_t> SpawnedGroups::alive() const {
  std::lock_guard lk(mu_);
  std::vector<pid_t> out;
  for (const auto& [p, entry] : children_) out.push_back(p);
  return out;
}

bool SpawnedGroups::group_has_members(pid_t leader) {
  return group_alive(leader);
}

std::size_t SpawnedGroups::adopted() const {
  std::lock_guard lk(mu_);
  return adopted_;
}

}  // namespace qb::platform
