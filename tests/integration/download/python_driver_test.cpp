// The download helper route: a fake interpreter plays the driver's outcomes (what it was
// given is recorded), and the real script runs under the system python3 against stub
// libraries. The in-process attempt fails at once against a port nothing listens on.
#include "download/python_driver.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <thread>

#include "../../support/threads_gone.hpp"
#include "build_paths.hpp"
#include "download/log.hpp"
#include "net/http_client.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace qb::download {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// A file that is missing or can't be opened reads as an empty string, not an error; the cancel
// test polls on that while the helper starts.
std::string read_file(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the parent folders first, so tests can name nested paths freely. The temporary stream
// closes at the end of its statement, so the content is readable on return.
void write_file(const fsys::path& p, const std::string& s) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Matches a whole line, never part of one: the newline put in front lets the first line match, and
// "UV_NATIVE_TLS=1" does not match "UV_NATIVE_TLS=10". A last line without its newline does not
// count.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// One call of the download's sink, copied so that it outlives the call.
struct Event {
  std::string name;
  Json payload;
};

// Each test gets a folder with "models" and a "bin" where the fake interpreter sits beside an
// empty qb. The fake leaves argv.txt, env.txt and script.py in "bin", and run() drives one
// download through it.
class PythonDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run in parallel processes out of each
    // other's folders.
    dir_ = fsys::temp_directory_path() /
           ("qb-pydl-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(dir_);
    fsys::create_directories(dir_ / "models");
    // Only the path of this file matters: the interpreter is looked for in its folder first.
    write_file(bin() / "qb", "");
    fsys::copy_file(QB_FAKE_PYTHON, bin() / "python3");
    // Replaces the copied mode, so the fake can be executed whatever mode the built file had.
    fsys::permissions(bin() / "python3", fsys::perms::owner_all);
    state_home_.emplace("XDG_STATE_HOME", (dir_ / "state").string());
  }
  void TearDown() override {
    // The order matters: the sink and warmup callbacks hold this fixture and the helper works
    // inside dir_, so the download must be idle and its threads gone before the folder is removed.
    EXPECT_TRUE(state_.wait_idle(10s));
    EXPECT_TRUE(qb::testing::threads_gone("qb-download-"));
    fsys::remove_all(dir_);
  }
  fsys::path bin() const { return dir_ / "bin"; }
  // Where the helper downloads to, apart from the final models/<id>: its files reach the model
  // folder only when the download succeeds.
  fsys::path helper_dir(const std::string& id) const { return dir_ / "models" / ".hf-cli" / id; }

  // Runs one download whose in-process attempt fails before any byte.
  void run(const std::string& scenario, std::string id,
           std::optional<std::vector<std::string>> files, std::uint64_t total = 1000,
           bool wait = true) {
    // Assigning straight away would build the new guard first and destroy the old one after it,
    // and that restore would undo the new scenario.
    scenario_.reset();  // restores the variable before it is set anew
    scenario_ = std::make_unique<platform::ScopedEnv>("FAKE_PY_SCENARIO", scenario);
    DownloadEnv e;
    e.models_dir = dir_ / "models";
    e.endpoint = "http://127.0.0.1:1";
    e.http = net::http_client_in_force();
    e.tunables.retry_unit = 1ms;
    // Called while the test may be reading, hence the lock; the name is a view and is copied into
    // a string of its own.
    e.sink = [this](std::string_view n, const Json& p) {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(n), p});
    };
    PythonFallbackOptions o;
    o.qb_binary = [this] { return bin() / "qb"; };
    // The value the success test looks for as HF_TOKEN in the helper's environment.
    o.token = [] { return std::optional<std::string>("tok"); };
    o.warmup = [this](const std::string& wid, const fsys::path& d) {
      std::lock_guard lock(mu_);
      warmups_.push_back(wid + " " + d.string());
    };
    e.fallback = make_python_fallback(std::move(o));
    // A failed ASSERT here returns from run() only; the calling test goes on to its own checks.
    ASSERT_TRUE(start_download(state_, std::move(e),
                               DownloadRequest{std::move(id), "org/repo", {}, files, total}));
    // The cancel test passes false, since it has to act while the helper is still running.
    if (wait) {
      ASSERT_TRUE(state_.wait_idle(20s));
    }
  }
  // Returns a copy taken under the lock, so a caller can loop over it while the download adds
  // more.
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The first error since events_ was last cleared. Without one it returns a fixed text, so it can
  // also serve as the message of a check that expected success.
  std::string error_text() {
    for (const auto& e : events()) {
      if (e.name == "download-error") return e.payload["message"].get<std::string>();
    }
    return "(no download-error)";
  }
  std::vector<std::uint64_t> progress() {
    std::vector<std::uint64_t> out;
    for (const auto& e : events()) {
      if (e.name == "download-progress")
        out.push_back(e.payload["done_bytes"].get<std::uint64_t>());
    }
    return out;
  }

  fsys::path dir_;
  std::optional<platform::ScopedEnv> state_home_;  // the download log goes there
  DownloadState state_;
  // Guards events_ and warmups_. Tests touch them without it only once run() has waited for the
  // download to end.
  std::mutex mu_;
  std::vector<Event> events_;
  std::vector<std::string> warmups_;
  // Kept in the fixture, not local to run(), so the variable is still set when a download that
  // run() did not wait for starts its helper.
  std::unique_ptr<platform::ScopedEnv> scenario_;
};

TEST_F(PythonDriver, SuccessInstallsTheListedFilesWithScaledProgress) {
  // The total of 1000 is run()'s default, and the helper's own figures are scaled to it: 50 of 200
  // becomes 50 * 1000 / 200 = 250, while 60 of 400 would be 150.
  run("ok", "m1", std::vector<std::string>{"config.json", "sub/w.bin"});
  const auto ev = events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().name, "download-done") << error_text();
  EXPECT_EQ(read_file(dir_ / "models" / "m1" / "sub" / "w.bin"), "data of sub/w.bin");
  EXPECT_FALSE(fsys::exists(dir_ / "models" / "m1" / ".cache"));
  EXPECT_FALSE(fsys::exists(helper_dir("m1")));
  // 50/200 of 1000 first; the 60/400 line cannot lower it; the bad lines change nothing.
  const auto p = progress();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.front(), 250u);
  EXPECT_EQ(p.back(), 1000u);
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
  for (auto v : p) EXPECT_TRUE(v == 250u || v == 1000u) << v;
  ASSERT_EQ(warmups_.size(), 1u);
  EXPECT_EQ(warmups_[0], "m1 " + (dir_ / "models" / "m1").string());

  const auto argv = read_file(bin() / "argv.txt");
  // The leading "-" makes Python read its program from standard input; the file names follow the
  // revision as patterns.
  EXPECT_EQ(argv, "-\norg/repo\n" + helper_dir("m1").string() + "\nmain\nconfig.json\nsub/w.bin\n");
  const auto env = read_file(bin() / "env.txt");
  for (const char* kv : {"HF_TOKEN=tok", "HF_ENDPOINT=http://127.0.0.1:1", "PYTHONUNBUFFERED=1",
                         "PYTHONIOENCODING=utf-8", "UV_NATIVE_TLS=1"}) {
    EXPECT_TRUE(has_line(env, kv)) << kv;
  }
  const auto script = read_file(bin() / "script.py");
  // What the fake read from its standard input must be the embedded script, byte for byte.
  EXPECT_EQ(script, std::string(python_driver_script()));
}

TEST_F(PythonDriver, WholeRepositoryWalkSkipsOnlyTheTopCacheAndLinks) {
  // With no file list the result is found by walking the helper's folder, so the walk's own rules
  // decide what is installed.
  run("whole", "m2", std::nullopt);
  ASSERT_EQ(events().back().name, "download-done") << error_text();
  const auto m = dir_ / "models" / "m2";
  EXPECT_TRUE(fsys::is_regular_file(m / "top.bin"));
  EXPECT_TRUE(fsys::is_regular_file(m / "a" / ".cache" / "kept"));
  EXPECT_FALSE(fsys::exists(m / ".cache"));
  // symlink_status looks at the link itself; a plain exists() would follow it and miss a link
  // whose target is gone.
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(m / "b" / "link.bin")));
  EXPECT_TRUE(warmups_.empty());  // no config.json, no quillberg_weight.json
}

TEST_F(PythonDriver, FailuresAndTheirTexts) {
  struct Case {
    std::string scenario;
    std::optional<std::vector<std::string>> files;
    std::string want;
  };
  const Case cases[] = {
      {"missing", std::vector<std::string>{"a.bin", "b.bin"}, "download did not produce b.bin"},
      {"only-cache", std::nullopt, "download produced no files"},
      {"silent-fail", std::nullopt, "download helper exited unsuccessfully (exit code: 1)"},
      {"signal", std::nullopt, "download helper exited unsuccessfully (signal: 11 (SIGSEGV))"},
      // The last 8 non-blank lines of the tail, blank ones skipped.
      {"traceback", std::nullopt,
       "download failed:\nnoise 296 padded to make the tail overflow\n"
       "noise 297 padded to make the tail overflow\nnoise 298 padded to make the tail overflow\n"
       "noise 299 padded to make the tail overflow\nnoise 300 padded to make the tail overflow\n"
       "Traceback (most recent call last):\n  File \"<stdin>\", line 9\nValueError: boom"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // error_text() returns the first error it finds, so the previous case's events have to go.
    events_.clear();
    // A fresh id for each case, so that the check for a model folder can't be affected by an
    // earlier one.
    const std::string id = "f" + std::to_string(n++);
    run(c.scenario, id, c.files);
    EXPECT_EQ(error_text(), c.want) << c.scenario;
    EXPECT_FALSE(fsys::exists(dir_ / "models" / id)) << c.scenario;
  }
}

TEST_F(PythonDriver, MissingLibrariesOrInterpreterShowTheFirstError) {
  run("import-error", "u1", std::nullopt);
  const auto first = error_text();
  // The text shown is the in-process attempt's connection error, which names the address; the
  // helper's import error stays hidden.
  EXPECT_NE(first.find("127.0.0.1"), std::string::npos) << first;
  EXPECT_EQ(first.find("import error"), std::string::npos) << first;
  EXPECT_TRUE(fsys::exists(helper_dir("u1")));  // left in place

  events_.clear();
  fsys::remove(bin() / "python3");
  // Removing the fake is not enough, as the search goes on to PATH: a folder that does not exist
  // keeps the system's python3 from being found.
  platform::ScopedEnv path("PATH", (dir_ / "nowhere").string());
  run("ok", "u2", std::nullopt);
  // The same error again; only the time the connection took may differ.
  const std::regex took(R"(after \d+ ms)");
  EXPECT_EQ(std::regex_replace(error_text(), took, "after N ms"),
            std::regex_replace(first, took, "after N ms"));
  // Without an interpreter the helper never starts, so unlike u1 no folder is left.
  EXPECT_FALSE(fsys::exists(helper_dir("u2")));
}

TEST_F(PythonDriver, ProgressStopsAtAnInvalidLineButTheDriverIsDrained) {
  // The helper must still be read to its end after the bad line, or it could block on a full pipe
  // and never finish.
  run("bad-utf8", "b1", std::vector<std::string>{"a.bin"});
  ASSERT_EQ(events().back().name, "download-done") << error_text();
  const auto p = progress();
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p.front(), 100u);  // 10/100; the 90/100 after the invalid line is not read
  EXPECT_EQ(p.back(), 1000u);  // the final event
}

TEST_F(PythonDriver, CancelKillsTheTreeReclaimsPartialsAndSaysNothing) {
  run("hang", "c1", std::nullopt, 1000, false);
  const auto pid_file = bin() / "grandchild.pid";
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The helper's progress line comes after its pid file: wait for its event too, so that
  // nothing from before the cancel arrives after the events are cleared.
  auto progressed = [&] {
    for (const auto& e : events()) {
      if (e.name == "download-progress") return true;
    }
    return false;
  };
  // Three signs that the helper is fully under way: a partial file to reclaim, a grandchild to
  // kill and a progress event delivered. An empty pid file counts as not yet written.
  while (!fsys::exists(helper_dir("c1") / "g.incomplete") || read_file(pid_file).empty() ||
         !progressed()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(5ms);
  }
  const pid_t grandchild = std::stoi(read_file(pid_file));
  {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  const auto t0 = std::chrono::steady_clock::now();
  {
    // state_.mu guards the map of running downloads. Cancelling is just setting the flag; the
    // download has to notice it by itself.
    std::lock_guard lock(state_.mu);
    state_.running.at("c1").cancel->store(true);
  }
  ASSERT_TRUE(state_.wait_idle(5s));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  // Gone, or a zombie waiting for whoever adopted it.
  auto running = [&] {
    // The state letter stands two characters after the closing parenthesis of the process name: in
    // "123 (sh) S 1" the parenthesis is at 7 and the S at 9. The search runs from the end because
    // a name may itself contain a parenthesis. A process that is gone has no file, so the text is
    // empty and it counts as not running.
    const auto stat = read_file("/proc/" + std::to_string(grandchild) + "/stat");
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' &&
           stat[paren + 2] != 'X';
  };
  // Allows up to a second (200 times 5 ms), as the grandchild may take a moment to disappear after
  // the kill.
  for (int i = 0; i < 200 && running(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(running());
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(fsys::exists(helper_dir("c1") / "g.incomplete"));
  EXPECT_FALSE(fsys::exists(helper_dir("c1") / "n" / "f.bin.incomplete"));
  // Only the .incomplete files are reclaimed, nested ones included; a finished file beside them
  // stays.
  EXPECT_TRUE(fsys::exists(helper_dir("c1") / "n" / "other.bin"));
  EXPECT_NE(read_file(download_log_path()).find("reclaimed 1024 bytes of orphaned .incomplete"),
            std::string::npos);
}

TEST(PythonDriverParts, InterpreterSearch) {
  const auto d = fsys::temp_directory_path() / ("qb-pyfind-" + std::to_string(::getpid()));
  fsys::remove_all(d);
  // These are created without execute permission, so the search is expected to accept them for
  // being regular files.
  for (const char* f : {"venv/bin/qb", "venv/bin/python", "p1/python3", "p2/python3", "p3/x"}) {
    write_file(d / f, "");
  }
  fsys::create_directories(d / "dirs" / "python3");  // a folder is no interpreter
  // The entries that must be passed over come first: a folder holding a directory called python3,
  // then an empty entry. p1 precedes p2 to show that the first match wins.
  const std::string path =
      (d / "dirs").string() + "::" + (d / "p1").string() + ":" + (d / "p2").string();
  struct Case {
    const char* what;
    fsys::path qb;
    std::string path_var;
    std::optional<fsys::path> want;
  };
  const Case cases[] = {
      {"beside qb before PATH", d / "venv/bin/qb", path, d / "venv/bin/python"},
      {"bare qb goes to PATH", "qb", path, d / "p1/python3"},
      {"qb folder without one", d / "p3/qb", (d / "p2").string(), d / "p2/python3"},
      {"nothing", d / "p3/qb", (d / "p3").string() + ":", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_python_interpreter(c.qb, c.path_var), c.want) << c.what;
  }
  fsys::remove_all(d);
}

TEST(PythonDriverParts, ErrorTailAndProgressLines) {
  StderrTail tail;
  // 9000 bytes and then 6 more exceed the limit, so the oldest bytes are dropped and the end is
  // kept.
  tail.append(std::string(9000, 'a'));
  tail.append("\nlast\n");
  EXPECT_EQ(tail.bytes().size(), StderrTail::kLimit);
  EXPECT_TRUE(tail.bytes().ends_with("a\nlast\n"));
  EXPECT_EQ(failure_text_from_tail(" \n\t\n"), std::nullopt);
  // A byte that is not valid UTF-8 becomes the replacement character U+FFFD, encoded as ef bf bd.
  EXPECT_EQ(failure_text_from_tail("x\xff\n"), "download failed:\nx\xef\xbf\xbd");

  // One reporter serves the whole table, so each expected count builds on the rows before it and
  // their order matters.
  DownloadProgressReporter rep("p", 0, {}, std::make_shared<std::atomic<bool>>());
  struct Case {
    std::string line;
    std::uint64_t scale;
    // Whether the line was accepted as progress, which is separate from whether it moved the
    // count: 60 of 400 is accepted but leaves 250.
    bool taken;
    std::uint64_t done_after;
  };
  // A zero total, a sign of minus, a number of 2^64 and a tab after the keyword are refused.
  // Repeated spaces, a plus sign and trailing words are accepted: 3 * 1000 / 4 = 750. In the last
  // row the product of the largest 64-bit value and 2 does not fit, so the count stops at
  // UINT64_MAX instead of wrapping.
  const Case cases[] = {
      {"QB_PROGRESS 50 200", 1000, true, 250},
      {"QB_PROGRESS 60 400", 1000, true, 250},  // never backwards
      {"QB_PROGRESS 5 0", 1000, false, 250},
      {"QB_PROGRESS -1 5", 1000, false, 250},
      {"QB_PROGRESS 1 18446744073709551616", 1000, false, 250},
      {"QB_DONE", 1000, false, 250},
      {"QB_PROGRESS\t1 1", 1000, false, 250},
      {"QB_PROGRESS  +3  4 extra", 1000, true, 750},
      {"QB_PROGRESS 18446744073709551615 1", 2, true, UINT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_progress_line(rep, c.line, c.scale), c.taken) << c.line;
    EXPECT_EQ(rep.done_bytes.load(), c.done_after) << c.line;
  }
}

// The real script under the system's python3, with stand-ins for its two libraries.
class DriverScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here skips the test body, but TearDown still runs; dir_ is then empty and there is
    // nothing to remove.
    if (!fsys::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    dir_ = fsys::temp_directory_path() / ("qb-pyscript-" + std::to_string(::getpid()));
    fsys::remove_all(dir_);
    write_file(dir_ / "lib" / "tqdm" / "__init__.py", "");
    write_file(dir_ / "lib" / "tqdm" / "auto.py", R"(class tqdm:
    def __init__(self, total=None, unit="it", **kw):
        self.total = total
        self.unit = unit
        self.n = 0
    def update(self, k=1):
        self.n += k
)");
    // The stand-in holds each part-way state until the script's reporter has read it once
    // after the change: a busy machine may not run the reporter within any fixed sleep.
    write_file(dir_ / "lib" / "huggingface_hub" / "__init__.py", R"(import os, sys, threading, time
_read = threading.Event()
def _count_reads():
    # The script defines its reporter's reader after importing this module: wrapped on first use.
    script = sys.modules["__main__"]
    totals = script._qb_totals
    if getattr(totals, "counted", False):
        return
    def counted():
        got = totals()
        _read.set()
        return got
    counted.counted = True
    script._qb_totals = counted
def _held():
    _read.clear()
    if not _read.wait(30):
        raise RuntimeError("the reporter never read the progress")
def snapshot_download(repo_id, local_dir, revision, allow_patterns, tqdm_class):
    _count_reads()
    if repo_id == "org/fail":
        raise ValueError("stub failure")
    other = tqdm_class(total=999, unit="it")
    other.update(500)
    for name in allow_patterns or ["a.bin"]:
        for _ in range(2):
            bar = tqdm_class(total=100, unit="B")
            bar.update(40)
            _held()
            bar.update(60)
        with open(os.path.join(local_dir, name), "w") as f:
            f.write(repo_id + "@" + str(revision))
)");
  }
  void TearDown() override { fsys::remove_all(dir_); }

  struct Run {
    platform::ExitStatus status;
    std::string out;
    std::string err;
  };
  // Feeds the script through standard input, collects both output streams to their end, then reaps
  // the process.
  Run run(std::vector<std::string> args, bool with_stubs = true) {
    platform::SpawnOptions o;
    o.argv = {"/usr/bin/python3", "-"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> extra{{"PYTHONUNBUFFERED", "1"}};
    extra["PYTHONPATH"] = with_stubs ? (dir_ / "lib").string() : (dir_ / "empty").string();
    o.env = platform::env_block(extra);
    o.in = o.out = o.err = platform::Stdio::Pipe;
    auto c = platform::spawn_process(o);
    EXPECT_TRUE(c);
    const auto s = python_driver_script();
    // Python reads a program from a pipe to its end before running it, so the close that follows
    // is what lets the script start.
    EXPECT_EQ(::write(c->in_fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    ::close(c->in_fd);
    Run r;
    // Both pipes are drained at once: read one after the other, a child blocked on a full stderr
    // would never close stdout.
    std::thread errt([&] {
      char b[4096];
      for (ssize_t n; (n = ::read(c->err_fd, b, sizeof b)) > 0;) r.err.append(b, n);
    });
    char b[4096];
    for (ssize_t n; (n = ::read(c->out_fd, b, sizeof b)) > 0;) r.out.append(b, n);
    // The thread writes r.err and reads err_fd, so it must end before the descriptor is closed and
    // the result returned.
    errt.join();
    ::close(c->out_fd);
    ::close(c->err_fd);
    r.status = *platform::wait_process(c->pid);
    return r;
  }
  fsys::path dir_;
};

TEST_F(DriverScript, ProtocolExitStatusesAndTheImportErrorPath) {
  fsys::create_directories(dir_ / "dl");
  auto ok = run({"org/repo", (dir_ / "dl").string(), "main", "x.bin"});
  EXPECT_TRUE(ok.status.success()) << ok.err;
  EXPECT_EQ(read_file(dir_ / "dl" / "x.bin"), "org/repo@main");
  // Two byte bars per file (the other unit ignored), reported only when done changed.
  EXPECT_TRUE(ok.out.ends_with("QB_PROGRESS 200 200\nQB_DONE\n")) << ok.out;
  EXPECT_TRUE(has_line(ok.out, "QB_PROGRESS 40 100")) << ok.out;
  EXPECT_EQ(ok.out.find("QB_PROGRESS 0 0\nQB_PROGRESS 0 0"), std::string::npos) << ok.out;

  auto empty_rev = run({"org/repo", (dir_ / "dl").string(), ""});
  EXPECT_TRUE(empty_rev.status.success()) << empty_rev.err;
  EXPECT_EQ(read_file(dir_ / "dl" / "a.bin"), "org/repo@None");

  // An exception from the library is not caught into a status of its own: Python prints the
  // traceback and exits with 1.
  auto fail = run({"org/fail", (dir_ / "dl").string(), "main"});
  EXPECT_EQ(fail.status.code, 1);
  EXPECT_NE(fail.err.find("Traceback"), std::string::npos);
  EXPECT_NE(fail.err.find("ValueError: stub failure"), std::string::npos);

  // The revision argument is required even though it may be empty; leaving it out is a usage error
  // with status 2.
  auto usage = run({"org/repo", (dir_ / "dl").string()});
  EXPECT_EQ(usage.status.code, 2);
  EXPECT_EQ(usage.err, "usage: hfdl <repo> <local_dir> <revision> [patterns...]\n");

  // Status 3 and the "import error: " prefix set missing libraries apart from a failed download,
  // which ends with 1.
  auto missing = run({"org/repo", (dir_ / "dl").string(), "main"}, false);
  EXPECT_EQ(missing.status.code, 3);
  EXPECT_TRUE(missing.err.starts_with("import error: ")) << missing.err;
}

}  // namespace
}  // namespace qb::download
