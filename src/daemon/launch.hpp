#pragma once
// Making sure a daemon runs: the launch thread started at set-up and after an engine
// install, and the port check the engine start reuses.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/events.hpp"
#include "common/timings.hpp"
#include "daemon/client.hpp"
#include "platform/spawned_groups.hpp"

namespace qb::daemon {

// Set once this program has created a daemon process (whether or not it answered): the
// engine state's, shared with the launch threads.
using LaunchedFlag = std::shared_ptr<std::atomic<bool>>;
// The daemon processes this program started and has not seen end: the engine state's, shared
// with the launch threads, so quit can end one that is still there.
using SpawnedDaemons = std::shared_ptr<platform::SpawnedGroups>;

struct PortOwner {
  std::uint32_t pid = 0;  // 0: no visible listener
  std::string name = "unknown";
};

struct PortProbe {
  enum class Kind { Free, Reserved, Owned };
  Kind kind = Kind::Free;
  std::uint32_t pid = 0;  // Owned only
  std::string name;       // Owned only
};

// The visible process listening on the port; "qb serve" for the engine by its command line.
PortOwner find_port_owner(std::uint16_t port);
// The naming rule over a command line and the executable's file name.
std::string port_owner_name(const std::vector<std::string>& cmdline,
                            const std::optional<std::string>& exe_name);

enum class BindOutcome { Bound, AccessDenied, Failed };
// Opens a listener on every address of host in turn (SO_REUSEADDR, backlog 128) and
// closes it at once.
BindOutcome try_bind(const std::string& host, std::uint16_t port);

PortProbe probe_port(const std::string& host, std::uint16_t port);
// The same over given bind and owner steps (tests).
PortProbe probe_port_with(const std::string& host, std::uint16_t port,
                          const std::function<BindOutcome(const std::string&, std::uint16_t)>& bind,
                          const std::function<PortOwner(std::uint16_t)>& owner);

struct DaemonLaunchPlan {
  std::string base_url;
  std::vector<std::string> argv;
  std::optional<std::uint16_t> port;  // only with the built-in command line
  std::optional<std::string> cwd;
  std::optional<std::string> token;  // handed to the daemon in its environment
  EventSink events;                  // where "daemon-launch-failed" goes
  // The start-up client's check for another user's daemon at the address (built-in address
  // only): one found there is not adopted but reported as the port in use.
  std::function<std::optional<ForeignListener>()> foreign;
  LaunchedFlag launched;   // set when a daemon process is created; may be null
  SpawnedDaemons spawned;  // where a daemon process created is kept; may be null
};

// The plan from the settings: daemon_launch verbatim, else
// "<qb> daemon --host 127.0.0.1 --port <port>" with the port `port` chose.
DaemonLaunchPlan make_daemon_launch_plan(EventSink events, const DaemonClient& c,
                                         const DaemonPortChoice& port, LaunchedFlag launched,
                                         SpawnedDaemons spawned = nullptr);

// Builds the plan and launches on its own thread; returns at once. Nothing without a client;
// a null port is worked out afresh.
void start_daemon_launch(EventSink events, const std::optional<DaemonClient>& c, DaemonPort port,
                         LaunchedFlag launched, SpawnedDaemons spawned = nullptr);

struct LaunchHooks {
  std::function<PortProbe(const std::string&, std::uint16_t)> probe = probe_port;
};
void launch_daemon_worker(DaemonLaunchPlan plan, const LaunchHooks& hooks = {});
// The worker, telling how it ended: nothing when a daemon answers (found or started), else
// why none does, in words for an engine start's error. The failure event still goes out.
std::optional<std::string> launch_daemon_outcome(DaemonLaunchPlan plan,
                                                 const LaunchHooks& hooks = {});

// True when a daemon answers at base_url, before or after starting argv; launched (if any)
// is set once the process is created, which spawned (if any) keeps. A process that does not
// answer within the launch deadline is ended with its process group. started (if any) is set
// Set in a "daemon-launch-failed" payload when no process could be started at all; the engine
// state's sink takes it out before the event goes on.
inline constexpr const char* kRanNothing = "ran_nothing";

// once the process is created. A process that ends at once ends the wait: exited (if any)
// then tells how, with the last lines of its error output.
struct DaemonExit {
  platform::ExitStatus status;
  std::string error_tail;  // its last lines, "\n" between them; controls taken out
};
bool spawn_daemon_process(const std::string& base_url, const std::vector<std::string>& argv,
                          const std::optional<std::string>& cwd,
                          const std::optional<std::string>& token = std::nullopt,
                          const LaunchedFlag& launched = nullptr,
                          const SpawnedDaemons& spawned = nullptr, bool* started = nullptr,
                          std::optional<DaemonExit>* exited = nullptr);

// Polls /health until the launch deadline; the first probe comes one poll interval in.
bool wait_for_daemon_health(const DaemonClient& c);
// The same, also ending when ended_within (waiting at most its argument, one poll interval)
// says the process launched has ended.
enum class HealthWait { Answered, Ended, Silent };
HealthWait wait_for_daemon_health(const DaemonClient& c,
                                  const std::function<bool(Millis)>& ended_within);

// Nothing of this program's is left at the client's address to stop: the connection is
// refused (no process listens there), or the listener is another user's. A daemon that is
// there but slow or broken is not gone.
bool daemon_gone(const DaemonClient& c);

}  // namespace qb::daemon
