#include "app/session_end.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/timings.hpp"

namespace qb::app {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The process's own (see watch_session_signals): written once before the handlers exist.
int g_pipe[2] = {-1, -1};

// The actions the watching thread runs: the process's own, as the signals are.
std::mutex& actions_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
SessionEndActions& actions_slot() {
  static auto* a = new SessionEndActions;
  return *a;
}
SessionEndActions current_actions() {
  std::lock_guard lk(actions_mu());
  return actions_slot();
}

extern "C" void on_session_signal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  // The pipe is non-blocking: a full pipe already holds enough signals to act on.
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

// The next signal's number, or 0 when timeout_ms passed first (-1: wait for ever).
int next_signal(int timeout_ms) {
  pollfd p{g_pipe[0], POLLIN, 0};
  int r = ::poll(&p, 1, timeout_ms);
  if (r <= 0) return 0;
  unsigned char b = 0;
  if (::read(g_pipe[0], &b, 1) != 1) return 0;
  return b;
}

// Detached on purpose: the watch must go on counting the quit's time (and take a second signal)
// while the quit runs, and the exit below ends the process whether or not the quit returned.
void run_detached(std::function<void(std::string_view)> body, const char* name) {
  if (!body) return;
  std::thread([body = std::move(body), name] { body(name); }).detach();
}

void watch() {
  using clock = std::chrono::steady_clock;
  for (;;) {
    int sig = next_signal(-1);
    if (sig == 0) continue;
    const char* name = signal_name(sig);
    std::fprintf(stderr, "%s: quitting as the tray's Quit does\n", name);
    auto t = timings();
    run_detached(current_actions().quit, name);
    auto deadline = clock::now() + t.session_quit;
    auto bound = t.session_quit;
    bool forcing = false;
    for (;;) {
      // Rounded up: a wait cut to whole milliseconds below would end the bound early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
      if (left.count() <= 0) {
        std::fprintf(stderr, "%s: quit did not end within %lld ms; exiting\n", name,
                     static_cast<long long>(bound.count()));
        break;
      }
      int again = next_signal(static_cast<int>(left.count()));
      if (again == 0) continue;
      if (forcing) {
        std::fprintf(stderr, "%s again: exiting now\n", signal_name(again));
        break;
      }
      forcing = true;
      std::fprintf(stderr, "%s during quit: force quit\n", signal_name(again));
      run_detached(current_actions().force_quit, signal_name(again));
      bound = t.session_force_quit;
      deadline = clock::now() + bound;
    }
    std::fflush(nullptr);
    if (auto exit = current_actions().exit) exit(0);
  }
}

void install_once() {
  // Signal dispositions are the process's own: the handlers and their pipe are set up once.
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
      std::fprintf(stderr, "session signals not watched: %s\n", std::strerror(errno));
      return;
    }
    ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
    // The thread lives as long as the process: it is what ends the process on a signal.
    std::thread(watch).detach();
    for (int sig : kSignals) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      struct sigaction sa {};
      sa.sa_handler = on_session_signal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

}  // namespace

void watch_session_signals(SessionEndActions actions) {
  {
    std::lock_guard lk(actions_mu());
    actions_slot() = std::move(actions);
  }
  install_once();
}

}  // namespace qb::app
