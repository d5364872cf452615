/*
 * Feeds literal JSON bodies to the daemon's record readers and checks either the parsed fields or
 * the error text. Each body goes through read, which presents it to read_answer as a transport
 * success together with the reader for one record type; check_bad does the same for tables of
 * bodies that must be refused. The tests share no state and can run in any order. Between them
 * they fix which fields are required, which may be absent or null, which number ranges fit and
 * what an error has to name.
 */
#include "daemon/records.hpp"

#include <gtest/gtest.h>

#include "daemon/control.hpp"

namespace {

using namespace qb::daemon;

// T appears only in the return type, so callers must spell it out, while F is deduced. The text
// becomes the success side of the expected, so an error in the result can only come from parsing.
template <class T, class F>
std::expected<T, std::string> read(const std::string& text, F f) {
  return read_answer<T>(std::expected<std::string, std::string>(text), f);
}

struct Bad {
  const char* body;
  const char* needle;  // part of the error after "bad daemon response: "
};

// The ASSERT_FALSE below leaves this helper, not the calling test, and it guards the r.error()
// calls, which need a result that holds an error.
template <class T, class F>
void check_bad(F f, std::initializer_list<Bad> cases) {
  for (const auto& c : cases) {
    auto r = read<T>(c.body, f);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_TRUE(r.error().starts_with("bad daemon response: ")) << r.error();
    EXPECT_NE(r.error().find(c.needle), std::string::npos) << c.body << " -> " << r.error();
  }
}

TEST(DaemonRecords, StatusDefaultsAndValues) {
  // Only `running` is required; the flag, the counter and the optionals fall back to false, 0 and
  // nullopt.
  auto s = read<DaemonStatus>(R"({"running":false})", read_daemon_status);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->running);
  EXPECT_FALSE(s->starting);
  EXPECT_EQ(s->pid, std::nullopt);
  EXPECT_EQ(s->model, std::nullopt);
  EXPECT_EQ(s->uptimeS, 0u);
  EXPECT_EQ(s->lastExitCode, std::nullopt);

  // Each number sits on the edge of its type: 2^32-1 for pid, 2^64-1 for uptimeS and -2^31 for
  // lastExitCode. A reader that went through double would round the uptime up to 2^64. The unknown
  // field `extra` is accepted and ignored.
  s = read<DaemonStatus>(
      R"({"running":true,"starting":true,"pid":4294967295,"model":"/m","uptimeS":18446744073709551615,"lastExitCode":-2147483648,"extra":[1]})",
      read_daemon_status);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->pid, 4294967295u);
  EXPECT_EQ(s->model, "/m");
  EXPECT_EQ(s->uptimeS, 18446744073709551615u);
  EXPECT_EQ(s->lastExitCode, -2147483648);

  // Null counts as absent for these three optional fields. It does not for uptimeS, which has a
  // default but is no optional; the rejections below hold that case.
  s = read<DaemonStatus>(R"({"running":true,"pid":null,"model":null,"lastExitCode":null})",
                         read_daemon_status);
  ASSERT_TRUE(s);
}

TEST(DaemonRecords, StatusRejections) {
  // The numeric cases step one past the edges accepted above, such as 4294967296 for pid. 1.0 is
  // refused although it is whole, so an integer must be written as one. The duplicate check
  // reaches inside unknown fields too: `x` alone would be ignored, but its repeated `a` fails the
  // body.
  check_bad<DaemonStatus>(read_daemon_status,
                          {
                              {"[]", "struct DaemonStatus"},
                              {"\"x\"", "struct DaemonStatus"},
                              {"null", "struct DaemonStatus"},
                              {"{}", "`running`"},
                              {R"({"running":null})", "`running`"},
                              {R"({"running":1})", "`running`"},
                              {R"({"running":true,"uptimeS":null})", "`uptimeS`"},
                              {R"({"running":true,"uptimeS":-1})", "`uptimeS`"},
                              {R"({"running":true,"uptimeS":1.0})", "`uptimeS`"},
                              {R"({"running":true,"pid":4294967296})", "`pid`"},
                              {R"({"running":true,"pid":-1})", "`pid`"},
                              {R"({"running":true,"pid":"7"})", "`pid`"},
                              {R"({"running":true,"lastExitCode":2147483648})", "`lastExitCode`"},
                              {R"({"running":true,"lastExitCode":-2147483649})", "`lastExitCode`"},
                              {R"({"running":true,"model":5})", "`model`"},
                              {R"({"running":true,"running":false})", "duplicate field `running`"},
                              {R"({"running":true,"x":{"a":1,"a":2}})", "duplicate field `a`"},
                              {R"({"running":true} trailing)", ""},
                              {"", ""},
                          });
}

TEST(DaemonRecords, StopResult) {
  // An absent accounting is written back as an explicit null, so the written form has all three
  // fields.
  auto s = read<StopResult>(R"({"stopped":false,"already":true})", read_stop_result);
  ASSERT_TRUE(s);
  EXPECT_EQ(qb::dump_json(write_stop_result(*s)),
            R"({"stopped":false,"already":true,"accounting":null})");

  // The input order does not matter, as the writer has its own fixed order. The unknown `zz` is
  // dropped, a missing createdAt becomes 0, missing flags become false and missing optionals
  // become null.
  s = read<StopResult>(
      R"({"accounting":{"receiptId":"r","promptTokensTotal":5,"reason":"stop","zz":1},"stopped":true})",
      read_stop_result);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(
      qb::dump_json(write_stop_result(*s)),
      R"({"stopped":true,"already":false,"accounting":{"receiptId":"r","createdAt":0,"instanceId":null,"modelId":null,"promptTokensTotal":5,"completionTokensTotal":null,"uptimeS":null,"drainComplete":false,"degraded":false,"bestEffort":false,"reason":"stop"}})");

  s = read<StopResult>(R"({"stopped":false,"already":false,"accounting":null})", read_stop_result);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->stopped || s->already);  // a refusal, not an error

  // Accounting may be null or absent, but once it is an object it needs receiptId. createdAt may
  // be left out, yet an explicit null is an error, the same rule as for uptimeS.
  check_bad<StopResult>(
      read_stop_result,
      {
          {R"({"already":true})", "missing field `stopped`"},
          {"[true]", "struct StopResult"},
          {R"({"stopped":true,"accounting":{}})", "`receiptId`"},
          {R"({"stopped":true,"accounting":[]})", "struct AccountingReceipt"},
          {R"({"stopped":true,"accounting":{"receiptId":"r","createdAt":null}})", "`createdAt`"},
      });
}

TEST(DaemonRecords, FootprintAndStarted) {
  // A missing pids list reads as empty, while a null one is refused in the table below.
  auto f = read<Footprint>(R"({"ramBytes":1,"vramBytes":2})", read_footprint);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->pids.empty());
  f = read<Footprint>(R"({"ramBytes":1,"vramBytes":2,"pids":[3,4]})", read_footprint);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pids, (std::vector<std::uint32_t>{3, 4}));
  check_bad<Footprint>(read_footprint,
                       {
                           {R"({"ramBytes":1})", "missing field `vramBytes`"},
                           {R"({"vramBytes":1})", "missing field `ramBytes`"},
                           {R"({"ramBytes":1,"vramBytes":2,"pids":null})", "`pids`"},
                           {R"({"ramBytes":1,"vramBytes":2,"pids":[-1]})", "`pids`"},
                           {"1", "struct Footprint"},
                       });
  // Both spellings of "no pid" must parse; value_or(0) folds the empty optional to 0 for the
  // comparison.
  for (const char* body : {"{}", R"({"pid":null})"}) {
    auto s = read<Started>(body, read_started);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->pid.value_or(0), 0u);
  }
  check_bad<Started>(read_started, {{"[]", "struct Started"}, {R"({"pid":true})", "`pid`"}});
  check_bad<HealthInfo>(read_health_info, {{"[]", "struct HealthInfo"}});
}

TEST(DaemonRecords, TransportErrorsPassThrough) {
  // The failure goes in on the error side and must come out word for word, without the "bad daemon
  // response: " prefix, so a refusal by the daemon stays distinct from a body that could not be
  // read.
  auto r = read_answer<DaemonStatus>(
      std::expected<std::string, std::string>(std::unexpected(std::string("daemon 409: x"))),
      read_daemon_status);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "daemon 409: x");
}

}  // namespace
