/*
 * Checks how Args turns a command's payload into typed values, and the exact error text when it
 * refuses. A table drives the plain readers over JSON objects; two further tests cover a bytes
 * payload and channel arguments. Each case builds its own payload and Args, so no state passes
 * between them.
 */
#include <gtest/gtest.h>

#include "app/command.hpp"

namespace qb::app {
namespace {

// The result is dereferenced unchecked, so text must be valid JSON.
Json parse(const char* text) {
  return *parse_ordered_json_strict(text);
}

// Each reader against the values a page can send; the texts are what the page shows.
TEST(Args, ReadersAndTheirRejectionTexts) {
  // Selects the reader the switch below calls. The rows pin the edges of each: U64 takes
  // 18446744073709551615, the largest 64-bit value, but refuses 5.0 because it is written as
  // floating point; U16 takes 65535 and refuses 70000 as an invalid value, not an invalid type. A
  // null or missing key passes only for the optional readers.
  enum Kind { Str, OptStr, List, OptList, U64, U16, OptBool };
  struct Case {
    Kind kind;
    const char* args;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {Str, R"({"k":"v"})", nullptr},
      {Str, R"({})", "invalid args `k` for command `cmd`: command cmd missing required key k"},
      {Str, R"({"k":null})",
       "invalid args `k` for command `cmd`: invalid type: null, expected a string"},
      {Str, R"({"k":5})",
       "invalid args `k` for command `cmd`: invalid type: integer `5`, expected a string"},
      {Str, R"({"k":"v","extra":1})", nullptr},
      {OptStr, R"({})", nullptr},
      {OptStr, R"({"k":null})", nullptr},
      {OptStr, R"({"k":true})",
       "invalid args `k` for command `cmd`: invalid type: boolean `true`, expected a string"},
      {List, R"({"k":["a","b"]})", nullptr},
      {List, R"({"k":["a",1]})",
       "invalid args `k` for command `cmd`: invalid type: integer `1`, expected a string"},
      {List, R"({"k":"a"})",
       "invalid args `k` for command `cmd`: invalid type: string \"a\", expected a sequence"},
      {OptList, R"({"k":null})", nullptr},
      {U64, R"({"k":18446744073709551615})", nullptr},
      {U64, R"({"k":-1})",
       "invalid args `k` for command `cmd`: invalid value: integer `-1`, expected u64"},
      {U64, R"({"k":1.5})",
       "invalid args `k` for command `cmd`: invalid type: floating point `1.5`, expected u64"},
      {U64, R"({"k":5.0})",
       "invalid args `k` for command `cmd`: invalid type: floating point `5`, expected u64"},
      {U64, R"({"k":1e3})",
       "invalid args `k` for command `cmd`: invalid type: floating point `1000`, expected u64"},
      {U64, R"({"k":"5"})",
       "invalid args `k` for command `cmd`: invalid type: string \"5\", expected u64"},
      {U16, R"({"k":65535})", nullptr},
      {U16, R"({"k":70000})",
       "invalid args `k` for command `cmd`: invalid value: integer `70000`, expected u16"},
      {OptBool, R"({})", nullptr},
      {OptBool, R"({"k":false})", nullptr},
      {OptBool, R"({"k":"yes"})",
       "invalid args `k` for command `cmd`: invalid type: string \"yes\", expected a boolean"},
  };
  // Each row reads the key "k" for a command called "cmd", which is why both names recur in the
  // expected texts.
  for (const auto& c : cases) {
    desktop::Payload p = parse(c.args);
    Args a("cmd", p);
    // Stays empty when the reader accepts, so a single comparison covers both outcomes: a null
    // error in the row is compared as "".
    std::string err;
    switch (c.kind) {
      case Str:
        if (auto r = a.string("k"); !r) err = r.error();
        break;
      case OptStr:
        if (auto r = a.opt_string("k"); !r) err = r.error();
        break;
      case List:
        if (auto r = a.string_list("k"); !r) err = r.error();
        break;
      case OptList:
        if (auto r = a.opt_string_list("k"); !r) err = r.error();
        break;
      case U64:
        if (auto r = a.u64("k"); !r) err = r.error();
        break;
      case U16:
        if (auto r = a.u16("k"); !r) err = r.error();
        break;
      case OptBool:
        if (auto r = a.opt_bool("k"); !r) err = r.error();
        break;
    }
    // The row's JSON is printed on a mismatch, to tell which case failed.
    EXPECT_EQ(err, c.error ? c.error : "") << c.args;
  }
}

TEST(Args, BytesPayloadIsRefusedForEveryKey) {
  desktop::Payload p = desktop::Bytes{{1, 2, 3}};
  Args a("save_usage", p);
  auto r = a.string("json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `json` for command `save_usage`: command save_usage expected a value for "
            "key json but the IPC call used a bytes payload");
  // An optional reader accepts a missing key in a JSON object, yet it must fail here: a bytes
  // payload has no keys to be missing.
  EXPECT_FALSE(a.opt_bool("force"));
}

TEST(Args, ChannelArgument) {
  // A channel travels as an object holding its number under "$qbChannel". The "bad" entry has the
  // number as a string, which must not be converted.
  desktop::Payload p = parse(R"({"onEvent":{"$qbChannel":4},"bad":{"$qbChannel":"4"}})");
  std::vector<std::uint64_t> made;
  // The factory notes each id it is asked for, so the test can see when Args calls it.
  Args a("update_install", p, [&](std::uint64_t id) {
    made.push_back(id);
    return desktop::Channel(id, nullptr);
  });
  auto ch = a.channel("onEvent");
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->id(), 4u);
  EXPECT_FALSE(a.channel("bad"));
  EXPECT_FALSE(a.channel("missing"));
  // Just the well-formed argument reached the factory; the malformed and the missing one were
  // refused before a channel was made.
  EXPECT_EQ(made, (std::vector<std::uint64_t>{4}));
}

}  // namespace
}  // namespace qb::app
