#include "daemon/launch.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "common/text.hpp"
#include "common/timings.hpp"
#include "config/settings_keys.hpp"
#include "fs/paths.hpp"
#include "net/curl_handle.hpp"
#include "platform/env.hpp"
#include "platform/port_owner.hpp"
#include "platform/process.hpp"
#include "platform/spawned_groups.hpp"
#include "platform/unique_fd.hpp"

namespace qb::daemon {
namespace {

void emit_failure(const DaemonLaunchPlan& plan, std::string_view reason, std::uint32_t pid,
                  const std::string& name, bool spawned = true,
                  const std::optional<DaemonExit>& exited = std::nullopt) {
  std::fprintf(stderr, "daemon launch failed: %.*s\n", static_cast<int>(reason.size()),
               reason.data());
  Json payload = Json::object();
  payload["url"] = plan.base_url;
  payload["port"] = plan.port.value_or(0);
  payload["reason"] = reason;
  payload["pid"] = pid;
  payload["name"] = name;
  // The daemon program could not be run at all (no engine installed): marked for the engine
  // state, which keeps no such outcome for the page (the engine's install status tells it).
  if (!spawned) payload[kRanNothing] = true;
  if (exited) {
    payload["exit"] = platform::exit_text(exited->status);
    payload["stderr"] = exited->error_tail;
  }
  if (plan.events) plan.events("daemon-launch-failed", std::move(payload));
}

// A daemon that did not answer in time is of no use, and nothing else would ever end it (a
// quit's shutdown goes to an address nobody answers): it goes, with what it started.
void end_unanswering_daemon(platform::SpawnedGroups& kept, pid_t pid) {
  std::fprintf(stderr, "the daemon started (pid %d) did not answer within %lld ms; ending it\n",
               static_cast<int>(pid), static_cast<long long>(timings().launch_deadline.count()));
  kept.end(pid, timings().launch_kill_grace);
}

std::string seconds_text(Millis d) {
  return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000.0);
}

// The "daemon-launch-failed" payload in words.
std::string launch_failure_text(const Json& failure, Millis took) {
  std::string reason = failure.value("reason", "");
  auto port = failure.value("port", 0);
  std::string url = failure.value("url", "");
  std::string where = port ? fmt::format("the daemon port {}", port) : url;
  std::string name = failure.value("name", "");
  auto pid = failure.value("pid", 0);
  if (reason == "port-reserved") return fmt::format("{} is reserved by the system", where);
  if (reason == "port-in-use" && pid != 0)
    return fmt::format("{} is held by {} (pid {}), which did not answer within {}", where, name,
                       pid, seconds_text(timings().launch_deadline));
  if (reason == "port-in-use") return fmt::format("{} is held by {}", where, name);
  if (reason == "exited") {
    std::string text =
        fmt::format("the daemon started for {} ended at once ({})", url, failure.value("exit", ""));
    std::string tail = failure.value("stderr", "");
    if (!tail.empty()) text += ": " + tail;
    return text;
  }
  // The launch gave up at once when no process could be created.
  if (took < timings().launch_deadline)
    return fmt::format("no daemon could be started for {}", url);
  return fmt::format("the daemon started for {} did not answer within {}", url,
                     seconds_text(timings().launch_deadline));
}

}  // namespace

std::string port_owner_name(const std::vector<std::string>& cmdline,
                            const std::optional<std::string>& exe_name) {
  bool qb = false;
  bool serve = false;
  for (std::size_t i = 0; i < cmdline.size(); ++i) {
    const std::string& a = cmdline[i];
    auto cut = a.find_last_of("/\\");
    std::string_view last =
        cut == std::string::npos ? std::string_view(a) : std::string_view(a).substr(cut + 1);
    if (text::iequals_ascii(last, "qb") || text::iequals_ascii(last, "qb.exe")) qb = true;
    if (a == "-m" && i + 1 < cmdline.size() && cmdline[i + 1] == "quillberg.cli") qb = true;
    if (a == "serve") serve = true;
  }
  if (qb && serve) return "qb serve";
  return exe_name && !exe_name->empty() ? *exe_name : "unknown";
}

PortOwner find_port_owner(std::uint16_t port) {
  auto pid = platform::listening_pid(port);
  if (!pid) return {};
  PortOwner owner;
  owner.pid = static_cast<std::uint32_t>(*pid);
  auto cmdline = platform::process_cmdline(*pid);
  if (!cmdline) return owner;  // gone meanwhile: "unknown"
  owner.name = port_owner_name(*cmdline, platform::process_exe_name(*pid));
  return owner;
}

BindOutcome try_bind(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res) != 0)
    return BindOutcome::Failed;
  int last_errno = 0;
  bool bound = false;
  for (addrinfo* ai = res; ai && !bound; ai = ai->ai_next) {
    platform::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last_errno = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd.get(), 128) == 0)
      bound = true;
    else
      last_errno = errno;
  }
  ::freeaddrinfo(res);
  if (bound) return BindOutcome::Bound;
  if (last_errno == EACCES || last_errno == EPERM) return BindOutcome::AccessDenied;
  return BindOutcome::Failed;
}

PortProbe probe_port_with(const std::string& host, std::uint16_t port,
                          const std::function<BindOutcome(const std::string&, std::uint16_t)>& bind,
                          const std::function<PortOwner(std::uint16_t)>& owner) {
  BindOutcome b = bind(host, port);
  if (b == BindOutcome::Bound) return {};
  PortOwner o = owner(port);
  if (b == BindOutcome::AccessDenied && o.pid == 0) return {PortProbe::Kind::Reserved, 0, ""};
  return {PortProbe::Kind::Owned, o.pid, o.name};
}

PortProbe probe_port(const std::string& host, std::uint16_t port) {
  return probe_port_with(host, port, try_bind, find_port_owner);
}

bool wait_for_daemon_health(const DaemonClient& c) {
  return wait_for_daemon_health(c, nullptr) == HealthWait::Answered;
}

HealthWait wait_for_daemon_health(const DaemonClient& c,
                                  const std::function<bool(Millis)>& ended_within) {
  auto t = timings();
  auto deadline = std::chrono::steady_clock::now() + t.launch_deadline;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) return HealthWait::Silent;
    if (ended_within && ended_within(t.launch_poll))
      // One last look: a launcher may hand over to a daemon that is up already.
      return daemon_health_ok(c) ? HealthWait::Answered : HealthWait::Ended;
    if (!ended_within) std::this_thread::sleep_for(t.launch_poll);
    if (daemon_health_ok(c)) return HealthWait::Answered;
  }
}

namespace {

// The end of the daemon's error output: its last lines, read until every holder of the pipe
// has closed it. Everything before is dropped as it comes, so a daemon that writes for weeks
// costs a few lines.
struct ErrorTail {
  static constexpr std::size_t kLines = 6;
  static constexpr std::size_t kLineBytes = 300;
  std::mutex mu;
  std::condition_variable closed_cv;
  std::deque<std::string> lines;
  std::string partial;
  bool closed = false;

  void take(std::string_view chunk) {
    for (char ch : chunk) {
      if (ch == '\n') {
        push();
        continue;
      }
      const auto u = static_cast<unsigned char>(ch);
      if (u < 0x20 && ch != '\t') continue;  // no terminal controls in an answer's text
      if (partial.size() < kLineBytes) partial += ch;
    }
  }
  void push() {
    std::string line(text::trim(partial));
    partial.clear();
    if (line.empty()) return;
    lines.emplace_back(line);
    if (lines.size() > kLines) lines.pop_front();
  }
  std::string text(Millis wait_for_close) {
    std::unique_lock lk(mu);
    closed_cv.wait_for(lk, wait_for_close, [&] { return closed; });
    std::string out;
    auto all = lines;
    if (auto last = text::trim(partial); !last.empty()) all.emplace_back(std::string(last));
    while (all.size() > kLines) all.pop_front();
    for (const auto& l : all) out += (out.empty() ? "" : "\n") + l;
    return out;
  }
};

void read_error_tail(int fd, const std::shared_ptr<ErrorTail>& tail) {
  // Detached on purpose: the pipe is read for as long as the daemon (and what it started)
  // holds it, which may outlive every other part of the program.
  std::thread([fd, tail] {
    platform::UniqueFd in(fd);
    char buf[4096];
    while (true) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lk(tail->mu);
      tail->take(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    std::lock_guard lk(tail->mu);
    tail->closed = true;
    tail->closed_cv.notify_all();
  }).detach();
}

struct ExitNote {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<platform::ExitStatus> status;
};

}  // namespace

bool spawn_daemon_process(const std::string& base_url, const std::vector<std::string>& argv,
                          const std::optional<std::string>& cwd,
                          const std::optional<std::string>& token, const LaunchedFlag& launched,
                          const SpawnedDaemons& spawned, bool* started,
                          std::optional<DaemonExit>* exited) {
  DaemonClient c = new_daemon_client(base_url, std::nullopt);
  bool healthy = daemon_health_ok(c);
  if (argv.empty() || healthy) return healthy;

  std::map<std::string, std::string> extra{{"QUILLBERG_CONVERT_PROGRESS", "1"}};
  // A token known only from the settings would be unknown to the daemon otherwise; the
  // environment keeps it off the command line, which other users can read.
  if (token) extra["QUILLBERG_DAEMON_TOKEN"] = *token;
  platform::SpawnOptions opts;
  opts.argv = argv;
  opts.env = platform::env_block(extra);
  if (cwd) opts.cwd = *cwd;
  opts.group = platform::ProcessGroup::NewSession;
  opts.err = platform::Stdio::Pipe;  // its last lines tell why it ended, if it does
  auto child = platform::spawn_process(opts);
  if (!child) {
    std::fprintf(stderr, "daemon could not be started: %s\n", child.error().c_str());
    return false;
  }
  if (started) *started = true;
  auto tail = std::make_shared<ErrorTail>();
  read_error_tail(child->err_fd, tail);
  auto note = std::make_shared<ExitNote>();
  // Kept even when nobody asked: a daemon that never answers is ended below.
  auto kept = spawned ? spawned : std::make_shared<platform::SpawnedGroups>();
  kept->adopt(child->pid, [note](const platform::ExitStatus& st) {
    std::lock_guard lk(note->mu);
    note->status = st;
    note->cv.notify_all();
  });
  if (launched) launched->store(true);
  const pid_t pid = child->pid;
  // The wait ends at once when the child ends with a failure, or ends leaving nothing of its
  // session behind; a launcher that exits well after starting the daemon is waited for.
  auto ended = [&](Millis within) {
    std::unique_lock lk(note->mu);
    note->cv.wait_for(lk, within, [&] { return note->status.has_value(); });
    if (!note->status) return false;
    if (!note->status->success() || !platform::SpawnedGroups::group_has_members(pid)) return true;
    lk.unlock();
    std::this_thread::sleep_for(within);  // handed over: polled as before
    return false;
  };
  switch (wait_for_daemon_health(c, ended)) {
    case HealthWait::Answered:
      return true;
    case HealthWait::Ended: {
      DaemonExit e;
      {
        std::lock_guard lk(note->mu);
        e.status = *note->status;
      }
      // What it started may still hold the pipe: a short wait for the last lines.
      e.error_tail = tail->text(std::chrono::milliseconds(300));
      std::fprintf(stderr, "the daemon started (pid %d) ended at once (%s)\n",
                   static_cast<int>(pid), platform::exit_text(e.status).c_str());
      kept->end(pid, timings().launch_kill_grace);  // whatever it left in its session
      if (exited) *exited = std::move(e);
      return false;
    }
    case HealthWait::Silent:
      break;
  }
  end_unanswering_daemon(*kept, pid);
  return false;
}

bool daemon_gone(const DaemonClient& c) {
  if (c.agent && c.agent->foreign && c.agent->foreign()) return true;
  net::CurlEasy hd;
  if (!hd) return false;
  CURL* h = hd.get();
  curl_easy_setopt(h, CURLOPT_URL, c.base_url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  net::set_curl_proxy(h, nullptr);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(timings().daemon_health.count()));
  CURLcode code = curl_easy_perform(h);
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  // Only a refusal says nobody is there; a time-out may be a daemon too busy to accept.
  return code == CURLE_COULDNT_CONNECT && os_errno == ECONNREFUSED;
}

DaemonLaunchPlan make_daemon_launch_plan(EventSink events, const DaemonClient& c,
                                         const DaemonPortChoice& port, LaunchedFlag launched,
                                         SpawnedDaemons spawned) {
  DaemonLaunchPlan plan;
  plan.launched = std::move(launched);
  plan.spawned = std::move(spawned);
  plan.base_url = c.base_url;
  plan.token = c.token.get();
  plan.events = std::move(events);
  if (c.agent) plan.foreign = c.agent->foreign;
  if (auto custom = config::settings_daemon_launch()) {
    plan.argv = std::move(*custom);
  } else {
    const std::uint16_t p = port.get();
    plan.port = p;
    plan.argv = {fs::resolve_qb_binary().string(),
                 "daemon",
                 "--host",
                 "127.0.0.1",
                 "--port",
                 std::to_string(p)};
  }
  plan.cwd = config::settings_daemon_cwd();
  return plan;
}

namespace {

// Another user's listener at the address gets nothing, not even a health check: its engine
// and its accounting are not this user's to drive. It is reported as the port in use.
bool report_foreign_listener(const DaemonLaunchPlan& plan) {
  auto f = plan.foreign ? plan.foreign() : std::nullopt;
  if (!f) return false;
  std::fprintf(stderr, "the daemon at %s is %s; not used\n", plan.base_url.c_str(),
               f->name.c_str());
  emit_failure(plan, "port-in-use", 0, f->name);
  return true;
}

}  // namespace

void launch_daemon_worker(DaemonLaunchPlan plan, const LaunchHooks& hooks) {
  DaemonClient c = new_daemon_client_from(plan.base_url, std::nullopt);
  // Its owner is asked before anything is sent. A daemon that answers is used; nothing is
  // spawned on a port that is taken.
  if (report_foreign_listener(plan)) return;
  if (daemon_health_ok(c)) return;
  if (plan.port) {
    PortProbe p = hooks.probe("127.0.0.1", *plan.port);
    switch (p.kind) {
      case PortProbe::Kind::Reserved:
        emit_failure(plan, "port-reserved", 0, "");
        return;
      case PortProbe::Kind::Owned:
        if (report_foreign_listener(plan)) return;  // taken by another user meanwhile
        if (wait_for_daemon_health(c)) return;      // a daemon that was still starting
        emit_failure(plan, "port-in-use", p.pid, p.name);
        return;
      case PortProbe::Kind::Free:
        break;
    }
  }
  bool started = false;
  std::optional<DaemonExit> exited;
  if (spawn_daemon_process(plan.base_url, plan.argv, plan.cwd, plan.token, plan.launched,
                           plan.spawned, &started, &exited))
    return;
  if (exited) {
    emit_failure(plan, "exited", 0, "", true, exited);
    return;
  }
  emit_failure(plan, "unknown", 0, "", started);
}

std::optional<std::string> launch_daemon_outcome(DaemonLaunchPlan plan, const LaunchHooks& hooks) {
  // The worker tells its failure as an event only: it is taken on its way to the page.
  auto failure = std::make_shared<std::optional<Json>>();
  plan.events = [failure, page = plan.events](std::string_view name, const Json& payload) {
    if (name == "daemon-launch-failed") *failure = payload;
    if (page) page(name, payload);
  };
  auto start = std::chrono::steady_clock::now();
  launch_daemon_worker(std::move(plan), hooks);
  if (!*failure) return std::nullopt;
  return launch_failure_text(
      **failure, std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start));
}

void start_daemon_launch(EventSink events, const std::optional<DaemonClient>& c, DaemonPort port,
                         LaunchedFlag launched, SpawnedDaemons spawned) {
  if (!c) return;
  if (!port) port = std::make_shared<DaemonPortChoice>();
  // The plan is built on the thread: reading the settings and a first port resolution
  // (which probes) must not hold up the caller.
  // Detached on purpose: start-up and the installer never wait for the launch, and the
  // process ends with _exit.
  std::thread([events = std::move(events), client = *c, port = std::move(port),
               launched = std::move(launched), spawned = std::move(spawned)]() mutable {
    launch_daemon_worker(make_daemon_launch_plan(std::move(events), client, *port,
                                                 std::move(launched), std::move(spawned)));
  }).detach();
}

}  // namespace qb::daemon
