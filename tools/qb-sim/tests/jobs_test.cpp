// Checkpoint jobs and the daemon's bench.
#include <dirent.h>
#include <sys/stat.h>

#include "fixture.hpp"

namespace simtest {
namespace {

using json = nlohmann::json;

class JobsTest : public SimTest {
 protected:
  // The order matters to ArgumentsAreCheckedExactly, which overwrites entries by index: 3 is the
  // value of --out and 9 the value of --shard-gib.
  json args_for(const std::string& id) {
    return json::array({"--model", models + "/" + id, "--out", models + "/.convert-" + id,
                        "--moe-backend", "offload", "--dtype", "bfloat16", "--shard-gib", "8"});
  }
  // Returns as soon as the daemon answers, with the conversion still to run; wait_job_end waits
  // for the rest.
  Response start_job(const std::string& id) {
    return post(port, "/checkpoint/start", {{"args", args_for(id)}, {"id", id}});
  }
  json job() { return get(port, "/checkpoint/status").json()["job"]; }
  bool wait_job_end() {
    // Any state but "running" ends the wait. So does a null job, because looking up a key in it
    // gives null, so check that start_job succeeded before relying on this.
    return wait_until([&] { return job()["state"] != "running"; }, 15000);
  }
  // The predicate never stops the read, so a call lasts 300 ms unless the daemon closes the stream
  // sooner. The result is the raw answer, with the HTTP head and the JSON escapes still in it.
  std::string log_text() {
    return read_stream(
        port, "GET", "/engine/logs?since=0", "", [](const std::string&) { return false; }, 300);
  }
  static bool exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
  }
};

TEST_F(JobsTest, ConversionWritesTheCheckpointIndexLast) {
  knob("QUILLBERG_CONVERT_PROGRESS", "1");
  start_daemon();
  EXPECT_EQ(get(port, "/checkpoint/status").json(), json({{"job", nullptr}}));
  const std::string id = "Demo-MoE-2B-A0.4B";
  auto r = start_job(id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_GT(r.json()["pid"].get<int>(), 0);
  EXPECT_EQ(job(), json({{"id", id}, {"state", "running"}, {"exitCode", nullptr}}));
  // Depends on the first job still running: a second start is refused even for the same id.
  EXPECT_EQ(start_job(id).status, 409);
  ASSERT_TRUE(wait_job_end());
  // Success is reported with a null exitCode, not 0. Comparing the whole object also catches a
  // missing or extra key.
  EXPECT_EQ(job(), json({{"id", id}, {"state", "done"}, {"exitCode", nullptr}}));
  EXPECT_EQ(job()["state"], "done") << "a finished job keeps its state";
  std::string staging = models + "/.convert-" + id;
  for (auto f : {"config.json", "tokenizer.json", "tokenizer_config.json",
                 "dense-00001-of-00001.qbw", "experts-00001-of-00001.qbw", "quillberg_weight.json"})
    EXPECT_TRUE(exists(staging + "/" + f)) << f;
  auto idx = json::parse(*qbsim::read_file(staging + "/quillberg_weight.json"));
  EXPECT_EQ(idx["quant_format"], "BF16");
  EXPECT_EQ(idx["counts"]["experts_bank"], 24);  // 8 layers x gate/up/down
  // Without this flag the loop would pass on an index that holds no experts_bank tensor at all.
  bool bank = false;
  for (auto& t : idx["tensors"])
    if (t["kind"] == "experts_bank") {
      bank = true;
      EXPECT_EQ(t["shape"][0], 16);
    }
  EXPECT_TRUE(bank);
  // The job's state turns "done" when the converter exits; its last lines may reach the log a
  // moment later on a loaded machine.
  std::string log;
  // The text is kept outside the lambda so that the checks below search the same snapshot that
  // ended the wait.
  EXPECT_TRUE(wait_until([&] {
    log = log_text();
    return log.find("QBCONVERT finalize 100 100") != std::string::npos;
  }));
  for (auto phase : {"QBCONVERT dense ", "QBCONVERT experts ", "QBCONVERT finalize 100 100"})
    EXPECT_NE(log.find(phase), std::string::npos) << phase;
  EXPECT_NE(log.find("\"kind\":\"convert\""), std::string::npos);
  // The search runs over undecoded JSON, where a carriage return appears as a backslash followed
  // by the letter r; hence the doubled backslash.
  EXPECT_NE(log.find("converting experts\\r[checkpoint]"), std::string::npos)
      << "carriage-return progress";
}

TEST_F(JobsTest, ArgumentsAreCheckedExactly) {
  start_daemon();
  json bad = args_for("Demo-Dense-0.5B");
  // Changes --shard-gib from 8 to 4, a well-formed value that still has to be refused.
  bad[9] = "4";
  EXPECT_EQ(post(port, "/checkpoint/start", {{"args", bad}, {"id", "Demo-Dense-0.5B"}}).status,
            400);
  bad = args_for("Demo-Dense-0.5B");
  // Moves --out away from the .convert- folder that belongs to this id.
  bad[3] = models + "/elsewhere";
  EXPECT_EQ(post(port, "/checkpoint/start", {{"args", bad}, {"id", "Demo-Dense-0.5B"}}).status,
            400);
  // The arguments are right this time and only the id is left out.
  EXPECT_EQ(post(port, "/checkpoint/start", {{"args", args_for("Demo-Dense-0.5B")}}).status, 400);
  EXPECT_EQ(get(port, "/checkpoint/status").json()["job"], nullptr);
}

TEST_F(JobsTest, CancelAndFailureStates) {
  knob("QBSIM_CONVERT_MS", "100000");  // 5 s: long enough to cancel
  start_daemon();
  ASSERT_EQ(start_job("Demo-Dense-0.5B").status, 200);
  EXPECT_EQ(post(port, "/checkpoint/cancel", {{"id", "Demo-Dense-0.5B"}}).json(),
            json({{"ok", true}}));
  // Read straight after the cancel call, with no polling: the state must have changed by the time
  // that call is answered.
  EXPECT_EQ(job()["state"], "cancelled");
  EXPECT_EQ(post(port, "/checkpoint/cancel", {{"id", "Demo-Dense-0.5B"}}).status, 200)
      << "twice is fine";
  // A fiftieth of the earlier value, so that the runs below end well within the 15 s of
  // wait_job_end.
  qbsim::Knobs::global().set("QBSIM_CONVERT_MS", "2000");
  // Each row gives a converter mode, the state and exit code the daemon must report, and whether
  // the index file must exist. The done-noindex row shows that "done" alone does not prove that an
  // index was written.
  struct Case {
    const char* mode;
    json expect;
    bool index;
  } cases[] = {{"fail:3", {{"state", "failed"}, {"exitCode", 3}}, false},
               {"fail-noexit", {{"state", "failed"}, {"exitCode", nullptr}}, false},
               {"done-noindex", {{"state", "done"}, {"exitCode", nullptr}}, false},
               {"cancel-self", {{"state", "cancelled"}, {"exitCode", nullptr}}, false},
               {"noprogress", {{"state", "done"}, {"exitCode", nullptr}}, true}};
  knob("QUILLBERG_CONVERT_PROGRESS", "1");
  for (auto& c : cases) {
    post(port, "/_sim/knobs", {{"QBSIM_CONVERT", c.mode}});
    qbsim::sleep_ms(1);
    std::string staging = models + "/.convert-Demo-Dense-0.5B";
    // A folder left by the previous round could still hold files, and the index check below must
    // speak for this run alone.
    remove_tree(staging);
    ASSERT_EQ(start_job("Demo-Dense-0.5B").status, 200) << c.mode;
    ASSERT_TRUE(wait_job_end()) << c.mode;
    // One answer serves both checks, so state and exitCode belong to the same moment.
    json j = job();
    EXPECT_EQ(j["state"], c.expect["state"]) << c.mode;
    EXPECT_EQ(j["exitCode"], c.expect["exitCode"]) << c.mode;
    EXPECT_EQ(exists(staging + "/quillberg_weight.json"), c.index) << c.mode;
  }
  // With noprogress (the last case) no marker lines appeared after the restart of the log.
  post(port, "/_sim/log", {{"reset_seq", true}});
  // The mode is still noprogress from the last round and QUILLBERG_CONVERT_PROGRESS is still 1, so
  // the missing markers are due to the mode.
  ASSERT_EQ(start_job("Demo-Dense-0.5B").status, 200);
  ASSERT_TRUE(wait_job_end());
  EXPECT_EQ(log_text().find("QBCONVERT"), std::string::npos);
}

TEST_F(JobsTest, SilentJobsStayRunningUntilCancelled) {
  knob("QUILLBERG_CONVERT_PROGRESS", "1");
  knob("QBSIM_CONVERT", "silent-growing");
  start_daemon();
  ASSERT_EQ(start_job("Demo-Dense-0.5B").status, 200);
  std::string shard = models + "/.convert-Demo-Dense-0.5B/dense-00001-of-00001.qbw";
  // The shard has to exist before its first size is taken, or there would be nothing to compare
  // the later size with.
  ASSERT_TRUE(wait_until([&] { return exists(shard); }));
  struct stat a {
  }, b{};
  ::stat(shard.c_str(), &a);
  ASSERT_TRUE(
      wait_until([&] { return ::stat(shard.c_str(), &b) == 0 && b.st_size > a.st_size; }, 5000))
      << "files keep growing";
  EXPECT_EQ(job()["state"], "running");
  // The progress knob is on, so growing files are the only sign of life this job gives.
  EXPECT_EQ(log_text().find("QBCONVERT"), std::string::npos);
  post(port, "/checkpoint/cancel", {{"id", "Demo-Dense-0.5B"}});
  EXPECT_EQ(job()["state"], "cancelled");
}

TEST_F(JobsTest, BenchStreamAndProfile) {
  knob("QBSIM_BENCH_MS", "400");
  start_daemon();
  EXPECT_EQ(get(port, "/bench/profile").body, "null");
  // Finding the result event is not enough, since a read can end in the middle of its data. The
  // blank line that closes a server-sent event shows that the whole of it has arrived.
  auto done = [](const std::string& s) {
    return s.find("event: result\ndata: ") != std::string::npos && s.ends_with("\n\n");
  };
  std::string s = read_stream(port, "POST", "/bench/run", R"({"args":["--gpu","GPU-abc"]})", done);
  EXPECT_NE(
      s.find("event: progress\ndata: {\"done\":1,\"label\":\"cpu stream read\",\"total\":12}\n\n"),
      std::string::npos)
      << s;
  // Carries the same three values by position: done 4, total 12, then the label.
  EXPECT_NE(s.find("event: progress\ndata: [4,12,\"bf16 cpu moe\"]"), std::string::npos)
      << "array form too";
  // Polls because the profile may become visible a little after the result event has been
  // streamed.
  ASSERT_TRUE(wait_until([&] { return get(port, "/bench/profile").body != "null"; }));
  auto prof = get(port, "/bench/profile").json();
  EXPECT_EQ(prof["gpu"]["uuid"], "GPU-abc");
  for (auto k : {"host", "timestamp", "ceilings", "threshold", "dtype_kernels", "workloads"})
    EXPECT_TRUE(prof.contains(k)) << k;
  EXPECT_EQ(prof["dtype_kernels"]["bf16"]["recommended"], "offload");

  // The text in expect must occur in the stream and the text in absent must not. "__none__" is a
  // filler for the mode that sends both a result and an error, where neither can be listed as
  // absent. The badutf8 row looks for two bytes that never occur in valid UTF-8.
  struct Case {
    const char* mode;
    const char* expect;
    const char* absent;
  } cases[] = {{"error", "event: error\ndata: {\"message\":", "event: result"},
               {"noresult", "event: progress", "event: result"},
               {"two-results", "\"threshold\":1.5", "event: error"},
               {"result-then-error", "event: result", "__none__"},
               {"badjson", "data: {oops", "event: result"},
               {"badutf8", "\xff\xfe", "event: result"}};
  for (auto& c : cases) {
    post(port, "/_sim/knobs", {{"QBSIM_BENCH", c.mode}});
    // Reads on until the daemon closes or 3 s pass, because text can only be called absent once
    // the stream is over.
    s = read_stream(
        port, "POST", "/bench/run", R"({"args":[]})", [](const std::string&) { return false; },
        3000);
    EXPECT_NE(s.find(c.expect), std::string::npos) << c.mode << s;
    EXPECT_EQ(s.find(c.absent), std::string::npos) << c.mode;
  }
  post(port, "/_sim/knobs", {{"QBSIM_BENCH", "two-results"}});
  s = read_stream(
      port, "POST", "/bench/run", "{}", [](const std::string&) { return false; }, 3000);
  // The first result carries 1.5, so a later "event: result" must follow it. With a single result,
  // its event line would come before its own data and the comparison would fail.
  EXPECT_LT(s.find("\"threshold\":1.5"), s.rfind("event: result"))
      << "the second result comes last";
  post(port, "/_sim/knobs", {{"QBSIM_BENCH", "result-then-error"}});
  s = read_stream(
      port, "POST", "/bench/run", "{}", [](const std::string&) { return false; }, 3000);
  EXPECT_LT(s.find("event: result"), s.find("event: error"));
  post(port, "/_sim/knobs", {{"QBSIM_BENCH", "status:500"}});
  // This failure arrives as an HTTP status and not as an event, so post is used to get a parsed
  // answer.
  EXPECT_EQ(post(port, "/bench/run", {{"args", json::array()}}).status, 500);
}

}  // namespace
}  // namespace simtest
