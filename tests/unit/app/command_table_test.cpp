// The table's machinery: readers in table order, what a body's result becomes, deep values
// passed without a copy, and bodies that throw.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "app/command.hpp"
#include "desktop/testing.hpp"

namespace qb::app {
namespace {

struct Answer {
  bool ok = false;
  Json value;
  ErrorKind kind = ErrorKind::Other;
};

// Runs one line of a table as the dispatcher does and waits for its answer.
Answer run(const desktop::AppHandle& app, const CommandSpec& spec, Json args) {
  auto done = std::make_shared<std::promise<Answer>>();
  desktop::Responder r(desktop::Responder::KindSink([done](bool ok, Json v, ErrorKind kind) {
    done->set_value({ok, std::move(v), kind});
  }));
  desktop::Payload payload = std::move(args);
  desktop::dispatch_spec(spec, payload, {}, {}, r, app);
  auto fut = done->get_future();
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << spec.name << " was not answered";
    return {};
  }
  return fut.get();
}

Answer run(const CommandSpec& spec, Json args) {
  desktop::FakeHost host;
  return run(desktop::make_test_app(host), spec, std::move(args));
}

std::expected<std::string, std::string> greet(const std::string& name,
                                              const std::optional<std::uint64_t>& times) {
  if (name.empty()) return std::unexpected("no name");
  std::string out;
  for (std::uint64_t i = 0; i < times.value_or(1); ++i) out += "hi " + name + ";";
  return out;
}

TEST(CommandTable, ReadersInOrderAndResultsAsJson) {
  const CommandSpec spec =
      command("greet", Way::Sync, greet, arg<std::string>("name"), opt<std::uint64_t>("timeoutMs"));
  struct Case {
    const char* args;
    bool ok;
    Json value;
  } cases[] = {
      {R"({"name":"a"})", true, "hi a;"},
      {R"({"name":"a","timeoutMs":2})", true, "hi a;hi a;"},
      {R"({"name":"a","timeoutMs":null})", true, "hi a;"},
      {R"({"name":""})", false, "no name"},
      // The first failing reader names the rejection, in table order.
      {R"({"timeoutMs":"x"})", false,
       "invalid args `name` for command `greet`: command greet missing required key name"},
      {R"({"name":"a","timeoutMs":-1})", false,
       "invalid args `timeoutMs` for command `greet`: invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    auto a = run(spec, *parse_ordered_json_strict(c.args));
    EXPECT_EQ(a.ok, c.ok) << c.args;
    EXPECT_EQ(a.value, c.value) << c.args;
  }
  // Nothing, an optional and a bare value become null, null or the value.
  EXPECT_EQ(run(command("n", Way::Inline, [] {}), {}).value, nullptr);
  EXPECT_EQ(run(command("o", Way::Inline, [] { return std::optional<int>(); }), {}).value, nullptr);
  EXPECT_EQ(run(command("b", Way::Async, [] { return true; }), {}).value, true);
}

TEST(CommandTable, KindsTravelBesideTheText) {
  auto gone = run(command("gone", Way::Inline,
                          []() -> std::expected<void, Error> {
                            return std::unexpected(Error(ErrorKind::NotFound, "no such model"));
                          }),
                  {});
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.value, "no such model");
  EXPECT_EQ(gone.kind, ErrorKind::NotFound);
  // A body's plain text error has nothing to branch on.
  EXPECT_EQ(
      run(command("greet", Way::Sync, greet, arg<std::string>("name"), opt<std::uint64_t>("n")),
          Json{{"name", ""}})
          .kind,
      ErrorKind::Other);
  // Every reader's rejection is an argument fault, whichever reader and way.
  for (Way way : {Way::Inline, Way::Sync, Way::Async, Way::Blocking}) {
    for (const char* args : {R"({})", R"({"name":3})", R"({"name":"a","timeoutMs":"x"})"}) {
      auto a = run(
          command("greet", way, greet, arg<std::string>("name"), opt<std::uint64_t>("timeoutMs")),
          *parse_ordered_json_strict(args));
      EXPECT_FALSE(a.ok) << args;
      EXPECT_EQ(a.kind, ErrorKind::InvalidArgs) << args;
    }
  }
}

struct Counter {
  std::uint64_t n = 0;
  std::uint64_t get() const { return n; }
};
struct NeverManaged {};

std::uint64_t bump(Counter& c, std::uint64_t by) {
  return c.n += by;
}

// A state reader hands the body what the application manages, the same object each call,
// to a plain function or a member function, beside the call's own arguments.
TEST(CommandTable, StateReadersHandTheBodyTheManagedState) {
  desktop::FakeHost host;
  auto app = desktop::make_test_app(host);
  app.core()->states.manage(std::make_shared<Counter>());
  const CommandSpec add =
      command("bump", Way::Async, bump, state<Counter>(), arg<std::uint64_t>("by"));
  EXPECT_EQ(run(app, add, Json{{"by", 2u}}).value, 2u);
  EXPECT_EQ(run(app, add, Json{{"by", 3u}}).value, 5u);
  EXPECT_EQ(run(app, command("get", Way::Sync, &Counter::get, state<Counter>()), {}).value, 5u);

  auto bad = run(app, add, Json{{"by", "x"}});
  EXPECT_EQ(bad.kind, ErrorKind::InvalidArgs);
  EXPECT_EQ(bad.value,
            "invalid args `by` for command `bump`: invalid type: string \"x\", expected u64");
  EXPECT_EQ(app.state<Counter>().n, 5u);

  // A state nobody manages is a fault of ours, not of the call.
  auto missing = run(app,
                     command(
                         "lost", Way::Sync, [](NeverManaged&) {}, state<NeverManaged>()),
                     {});
  EXPECT_EQ(missing.kind, ErrorKind::Internal);
  EXPECT_EQ(missing.value, "command `lost` failed: state not managed");
}

// A deep value reaches the body by move: nothing walks it (a copy would recurse per level).
TEST(CommandTable, DeepJsonArgumentIsMovedNotCopied) {
  Json deep = Json::array();
  for (int i = 0; i < 100000; ++i) deep = Json::array({std::move(deep)});
  Json args = Json::object();
  args["json"] = std::move(deep);
  auto depth = [](Json v) {
    std::size_t n = 0;
    const Json* p = &v;
    while (p->is_array() && !p->empty()) {
      p = &(*p)[0];
      ++n;
    }
    return n;
  };
  auto a = run(command("deep", Way::Sync, depth, arg<Json>("json")), std::move(args));
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, 100000u);
}

TEST(CommandTable, AThrowingBodyRejectsThatCallOnly) {
  for (Way way : {Way::Inline, Way::Sync, Way::Async, Way::Blocking}) {
    auto a =
        run(command("boom", way, []() -> Json { throw std::runtime_error("disk on fire"); }), {});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "command `boom` failed: disk on fire");
    EXPECT_EQ(a.kind, ErrorKind::Internal);
  }
  auto odd = run(command("odd", Way::Async, []() -> Json { throw 42; }), {});
  EXPECT_EQ(odd.value, "command `odd` failed: unknown exception");
  // The process goes on: the next call is answered as usual.
  EXPECT_EQ(run(command("after", Way::Async, [] { return 1; }), {}).value, 1);
}

}  // namespace
}  // namespace qb::app
