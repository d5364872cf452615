// The installer script on a pseudo-terminal and with plain pipes.
#include "engine_install/script_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "platform/env.hpp"
#include "platform/pty.hpp"
#include "run_fixture.hpp"

using namespace qb::engine_install;
using qb::testing::Events;
using qb::testing::TempDir;

namespace {

// Gone, or a zombie waiting for its new parent to reap it.
bool process_gone(pid_t pid) {
  // The line has the form "812 (sleep) Z 1 ...". The name may itself contain brackets, so the
  // search starts from the last one, and the state letter must follow directly. A file that cannot
  // be read means the process has gone.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.find(" Z ", close) == close + 1;
}

struct ScriptRunTest : ::testing::Test {
  TempDir dir{"script-run"};
  Events events;

  ScriptRun make(const std::string& script_text, bool plain = false) {
    ScriptRun r;
    r.script = dir.write("install.sh", script_text);
    r.home = dir.path / "home dir";
    // One wheel is given as a file URL and the other as a bare path; both should reach the script
    // unchanged.
    r.runtime_url = "file:///w/quillberg-1.whl";
    r.kernel_url = "/w/quillberg_kernel_cache-1.whl";
    std::filesystem::create_directories(dir.path / "user");
    r.env = qb::platform::env_block(
        {{"OUT", (dir.path / "out.txt").string()}, {"HOME", (dir.path / "user").string()}});
    r.sink = events.sink();
    r.drain_pause = std::chrono::milliseconds(100);
    // A terminal that fails to open forces the fallback to plain pipes.
    if (plain)
      r.spawn_pty = [](const qb::platform::SpawnOptions&, qb::platform::PtySize)
          -> std::expected<qb::platform::PtyChild, qb::platform::PtyError> {
        return std::unexpected(
            qb::platform::PtyError{qb::platform::PtyError::Stage::Open, "no pty here"});
      };
    return r;
  }
};

}  // namespace

TEST_F(ScriptRunTest, ConsoleModeStreamsRawChunksAndHoldsSplitCharacters) {
  // The octal bytes 342 202 and 254 together form the euro sign, E2 82 AC. The pause between them
  // makes them arrive in separate reads. Byte 377 is not valid UTF-8 and is expected back as the
  // replacement character.
  auto out =
      run_installer_script(make("[ -t 1 ] && echo tty\n"
                                "printf 'price \\342\\202'; sleep 0.3; printf '\\254 ok\\n'\n"
                                "printf '\\377\\n'\n"
                                "printf 'last line'\n"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->code, 0);
  EXPECT_TRUE(events.strings("engine-install-log").empty());
  auto text = events.pty_text();
  // The terminal turns each newline into a carriage return and newline. The last line has no
  // newline and must still arrive.
  EXPECT_EQ(text, "tty\r\nprice \xE2\x82\xAC ok\r\n\xEF\xBF\xBD\r\nlast line");
  for (const auto& chunk : events.strings("engine-install-pty"))
    EXPECT_FALSE(chunk.ends_with("\xE2\x82")) << "a split character was sent in halves";
}

TEST_F(ScriptRunTest, ConsoleModeAnswersEachCursorQueryOnce) {
  // Raw mode lets the script read replies that have no newline, and min 0 time 5 ends a read after
  // half a second without input. The first query is split before its n, then two come together, so
  // three replies must be waiting when dd does its single read.
  auto out = run_installer_script(make(
      "stty raw -echo min 0 time 5\n"
      "printf '\\033[6'; sleep 0.2; printf 'n'; sleep 0.2; printf '\\033[6n\\033[6n'; sleep 0.5\n"
      "got=$(dd bs=100 count=1 2>/dev/null | od -An -tx1 | tr -s ' \\n' ' ')\n"
      "stty sane\n"
      "echo \"got:$got\" > \"$OUT\"\n"));
  ASSERT_TRUE(out) << out.error();
  // Each reply is ESC [ 1 ; 1 R, six bytes, and it appears three times: once per query, the split
  // one included.
  EXPECT_EQ(dir.read("out.txt"), "got: 1b 5b 31 3b 31 52 1b 5b 31 3b 31 52 1b 5b 31 3b 31 52 \n");
}

TEST_F(ScriptRunTest, ChildEnvironmentAndWorkingFolder) {
  for (bool plain : {false, true}) {
    auto out = run_installer_script(make(
        "echo \"$QUILLBERG_HOME|$QUILLBERG_WHEEL|$QUILLBERG_KERNEL_CACHE_WHEEL|${TERM:-}|$(pwd)\" "
        "> \"$OUT\"\n",
        plain));
    ASSERT_TRUE(out) << out.error();
    // On a terminal the script starts in HOME with a fixed TERM; with pipes it keeps the test
    // process's own folder and TERM.
    auto want_cwd = plain ? std::filesystem::current_path() : dir.path / "user";
    auto want_term = plain ? qb::platform::env_get("TERM").value_or("") : "xterm-256color";
    EXPECT_EQ(dir.read("out.txt"),
              (dir.path / "home dir").string() +
                  "|file:///w/quillberg-1.whl|/w/quillberg_kernel_cache-1.whl|" + want_term + "|" +
                  want_cwd.string() + "\n")
        << (plain ? "plain" : "console");
  }
}

TEST_F(ScriptRunTest, PlainModeFallbackSendsLines) {
  auto out =
      run_installer_script(make("[ -t 1 ] || echo 'no tty'\n"
                                "printf 'done\\r\\n\\r\\n'\n"
                                "printf 'bad \\303\\n'\n"
                                "echo oops >&2\n"
                                "printf 'no newline'\n"
                                "exit 3\n",
                                true));
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->success);
  EXPECT_EQ(out->code, 3);
  auto lines = events.strings("engine-install-log");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "[warn] console mode unavailable (openpty: no pty here); showing plain output");
  // Standard error has its own pipe, so "oops" can land anywhere among the other lines. It is
  // taken out before the order is compared and looked for separately.
  std::vector<std::string> stdout_lines;
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (lines[i] != "oops") stdout_lines.push_back(lines[i]);
  // A carriage return before the newline is dropped, an empty line is kept, and text without a
  // final newline is still sent.
  EXPECT_EQ(stdout_lines,
            (std::vector<std::string>{"no tty", "done", "", "bad \xEF\xBF\xBD", "no newline"}));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "oops"), lines.end());
  EXPECT_TRUE(events.strings("engine-install-pty").empty());
}

TEST_F(ScriptRunTest, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    bool success;
    int code;
  };
  // A script ended by a signal reports 128 plus its number: SIGTERM is 15, giving 143.
  const Case cases[] = {
      {"exit 0\n", true, 0}, {"exit 3\n", false, 3}, {"kill -TERM $$\n", false, 143}};
  for (bool plain : {false, true})
    for (const auto& c : cases) {
      auto out = run_installer_script(make(c.script, plain));
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(out->success, c.success) << c.script;
      EXPECT_EQ(out->code, c.code) << c.script << (plain ? " plain" : " console");
    }
}

TEST_F(ScriptRunTest, KillEndsTheTreeAndAReapedScriptIsNeverSignalled) {
  for (bool plain : {false, true}) {
    InstallerProcess proc;
    Events events;  // this mode's own
    std::filesystem::remove(dir.path / "out.txt");
    // The background job's pid is written before "started" is printed, so out.txt is complete once
    // that word has been seen.
    auto run = make("sleep 30 &\necho $! > \"$OUT\"\necho started\nwait\n", plain);
    run.process = &proc;
    run.sink = events.sink();
    // The call blocks until the script ends, so it runs on another thread while this one does the
    // killing.
    auto fut = std::async(std::launch::async, [&] { return run_installer_script(run); });
    ASSERT_TRUE(events.wait([](const auto& all) {
      for (const auto& [n, p] : all)
        if (p.is_string() && p.template get<std::string>().find("started") != std::string::npos)
          return true;
      return false;
    }));
    pid_t grandchild = std::stoi(dir.read("out.txt"));
    // The signal must reach the background sleep as well as the shell; SIGKILL is 9, hence exit
    // code 137.
    ASSERT_TRUE(proc.kill_tree());
    auto out = fut.get();
    ASSERT_TRUE(out) << out.error();
    EXPECT_FALSE(out->success);
    EXPECT_EQ(out->code, 137);
    EXPECT_TRUE(process_gone(grandchild)) << "the script's background job survived";
    // Once the script has been reaped its pid may belong to another process, so a second kill must
    // refuse.
    EXPECT_FALSE(proc.kill_tree()) << "signalled a reaped pid";
  }
}

TEST(PtySpawn, ExecFailureIsAnErrorWithNoChildLeft) {
  qb::platform::SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "exit 0"};
  o.env = qb::platform::env_block();
  // The command itself is valid; the missing working folder is what makes the start fail, and it
  // must come back as an error of the Spawn stage with the system's text.
  o.cwd = "/nonexistent-folder-for-qb-tests";
  auto c = qb::platform::spawn_in_pty(o, {16, 80});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().stage, qb::platform::PtyError::Stage::Spawn);
  EXPECT_NE(c.error().text.find("No such file or directory"), std::string::npos) << c.error().text;
}
