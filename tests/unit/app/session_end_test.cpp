// The session ending on a signal: quit on the first, force quit on a second within the bound,
// and the program ends when the quit does not end it in time.
#include "app/session_end.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/timings.hpp"

namespace qb::app {
namespace {

using namespace std::chrono_literals;

class SessionEnd : public ::testing::Test {
 protected:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> trace;
  std::chrono::steady_clock::time_point started;

  void SetUp() override {
    Timings t;
    t.session_quit = 300ms;
    t.session_force_quit = 1000ms;
    timings_.emplace(t);
    SessionEndActions a;
    a.quit = [this](std::string_view s) { note("quit " + std::string(s)); };
    a.force_quit = [this](std::string_view s) { note("force " + std::string(s)); };
    a.exit = [this](int code) { note("exit " + std::to_string(code)); };
    watch_session_signals(std::move(a));
    started = std::chrono::steady_clock::now();
  }
  void TearDown() override { timings_.reset(); }
  void note(std::string s) {
    std::lock_guard lk(mu);
    trace.push_back(std::move(s));
    cv.notify_all();
  }
  // Waits (up to a generous limit) until the trace ends with "exit 0".
  std::vector<std::string> until_exit() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [this] { return !trace.empty() && trace.back().starts_with("exit"); });
    return trace;
  }
  void until_noted(std::size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return trace.size() >= n; });
  }
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started);
  }

 private:
  std::optional<ScopedTimings> timings_;
};

TEST_F(SessionEnd, OneSignalQuitsAndTheBoundEndsTheProgram) {
  ::raise(SIGTERM);
  // The quit here never ends the process itself: the watch does, once the bound has passed.
  EXPECT_EQ(until_exit(), (std::vector<std::string>{"quit SIGTERM", "exit 0"}));
  EXPECT_GE(elapsed(), 300ms);
}

TEST_F(SessionEnd, ASecondSignalForcesTheQuitAndAThirdEndsAtOnce) {
  ::raise(SIGTERM);
  until_noted(1);
  ::raise(SIGTERM);
  EXPECT_EQ(until_exit(), (std::vector<std::string>{"quit SIGTERM", "force SIGTERM", "exit 0"}));

  trace.clear();
  started = std::chrono::steady_clock::now();
  ::raise(SIGTERM);
  until_noted(1);
  ::raise(SIGTERM);
  until_noted(2);
  ::raise(SIGTERM);
  EXPECT_EQ(until_exit(), (std::vector<std::string>{"quit SIGTERM", "force SIGTERM", "exit 0"}));
  EXPECT_LT(elapsed(), 900ms) << "a third signal does not wait for the forced quit";
}

TEST_F(SessionEnd, HangupAndInterruptAreNamed) {
  for (int sig : {SIGHUP, SIGINT}) {
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    // Started with it ignored (nohup, a background job): it stays ignored, nothing to send.
    if (now.sa_handler == SIG_IGN) continue;
    trace.clear();
    ::raise(sig);
    auto got = until_exit();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], sig == SIGHUP ? "quit SIGHUP" : "quit SIGINT");
  }
}

}  // namespace
}  // namespace qb::app
