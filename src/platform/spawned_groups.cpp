#include "platform/spawned_groups.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

}  // namespace

void SpawnedGroups::adopt(pid_t leader) {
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
    std::thread([self, leader, serial] {
      (void)wait_process_exit_keep(leader);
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
  std::vector<pid_t> mine, outside;
  std::unique_lock lk(mu_);
  for (pid_t p : leaders) {
    // A child marked as not ended is not reaped yet (that waits for the lock): its pid is
    // still its own.
    auto it = children_.find(p);
    if (it == children_.end()) continue;
    mine.push_back(p);
    if (it->second.exited) continue;
    // Collected first: once the child dies its descendants are re-parented.
    for (pid_t d : process_descendants(p)) outside.push_back(d);
    ::killpg(p, SIGTERM);
    ::kill(p, SIGTERM);  // also when it left its group
  }
  if (mine.empty()) return;
  auto all_gone = [&] {
    for (pid_t p : mine)
      if (children_.contains(p) || group_alive(p)) return false;
    for (pid_t d : outside)
      if (!process_gone(d)) return false;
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
  for (pid_t d : outside)
    if (!process_gone(d)) ::kill(d, SIGKILL);
  until = clock::now() + std::chrono::seconds(5);
  while (!all_gone() && clock::now() < until) reaped_.wait_for(lk, kPoll);
}

std::vector<pid_t> SpawnedGroups::alive() const {
  std::lock_guard lk(mu_);
  std::vector<pid_t> out;
  for (const auto& [p, entry] : children_) out.push_back(p);
  return out;
}

std::size_t SpawnedGroups::adopted() const {
  std::lock_guard lk(mu_);
  return adopted_;
}

}  // namespace qb::platform
