#pragma once
// The session ending: SIGTERM, SIGINT and SIGHUP quit as the tray's "Quit" does, within a
// bound; a second signal meanwhile forces the quit, a third ends the program at once.
#include <functional>
#include <string_view>

namespace qb::app {

struct SessionEndActions {
  // Each runs on a thread of its own and ends the process itself when it is done; given the
  // signal's name for its log line.
  std::function<void(std::string_view signal)> quit, force_quit;
  // Ends the process when the quit has not done so within its bound.
  std::function<void(int code)> exit;
};

// Installs the handlers (once per process; a signal the process was started with ignored,
// as nohup does, stays ignored) and hands the actions to the thread that acts on them. The
// handlers only write the signal's number to a pipe: all work happens on that thread. A
// later call replaces the actions. Signals are the process's, not an application's: the
// handlers, their pipe, the watching thread and the actions they run are the process's own.
void watch_session_signals(SessionEndActions actions);

// Managed by the program's start-up before the face runs, so that set-up starts the watch
// with the application's actions. An application assembled without it (tests) leaves the
// signals as they are.
struct SessionSignals {};

}  // namespace qb::app
