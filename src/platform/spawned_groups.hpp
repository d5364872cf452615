#pragma once
// Children that lead process groups of their own (spawned with NewGroup or NewSession) and
// that this program may have to end later, whatever they started meanwhile.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

namespace qb::platform {

// Make it with std::make_shared: each adopted child's reaper thread shares it.
class SpawnedGroups : public std::enable_shared_from_this<SpawnedGroups> {
 public:
  // Takes over waiting for the child (in place of reap_in_background): a thread reaps it
  // when it ends, so until then its pid and its group id are its own to signal. on_exit (if
  // any) hears how it ended, on that thread, before it is reaped.
  void adopt(pid_t leader, std::function<void(const ExitStatus&)> on_exit = {});

  // Ends the child's group: SIGTERM to the group, and after grace SIGKILL to what is left of
  // it and of the child's descendants outside it (those found at the SIGTERM, each held by a
  // pidfd: one that ends and is reaped meanwhile is never confused with a process that takes
  // its pid). Returns once the child has been reaped and
  // the group is empty (a few seconds at most after the SIGKILL). Nothing for a child not
  // adopted or reaped already.
  void end(pid_t leader, std::chrono::milliseconds grace);
  // end for every adopted child still there, all signalled at once.
  void end_all(std::chrono::milliseconds grace);

  // The adopted children not reaped yet.
  std::vector<pid_t> alive() const;
  // Children adopted so far, reaped or not.
  std::size_t adopted() const;

  // Something of the group (or session) the leader started has not ended yet.
  static bool group_has_members(pid_t leader);

 private:
  void end_each(const std::vector<pid_t>& leaders, std::chrono::milliseconds grace);

  // A descendant found by the /proc walk, held by a pidfd.
  struct Pinned {
    pid_t pid = 0;
    UniqueFd fd;
    bool gone() const;
    void signal(int sig) const;
  };
  static std::vector<Pinned> pin_descendants(pid_t root);

  mutable std::mutex mu_;
  std::condition_variable reaped_;
  struct Entry {
    bool exited = false;     // ended (a zombie keeps its pid)
    std::size_t serial = 0;  // which adoption: a reaped pid may come back for a new child
  };
  // Present until reaped.
  std::map<pid_t, Entry> children_;
  std::size_t adopted_ = 0;
};

}  // namespace qb::platform
