/*
 * Checks the parts that carry messages between the page and the program. decode_call turns a
 * page's message into a call or refuses it; Responder and Channel pass on answers and streamed
 * values; Outbox gathers outgoing messages into one JSON batch. The origin check and the random
 * key source are tested alongside. No test needs a window, as callbacks stand at the ends where
 * one would be.
 */
#include "desktop/bridge.hpp"

#include <gtest/gtest.h>

#include "desktop/call.hpp"

namespace qb::desktop {
namespace {

// The expected key; decode_call accepts a message only if its `key` field holds the same text.
const std::string kKey = "00112233445566778899aabbccddeeff";

TEST(DecodeCall, AcceptsOnlyOurMessages) {
  struct Case {
    std::string text;
    // The refused objects each break one rule: another key, another version, a negative id or no
    // `load`. A missing `args` is not among them, as the next test shows.
    bool accepted;
  } cases[] = {
      {R"({"v":1,"key":")" + kKey + R"(","load":"L","id":7,"cmd":"system_info","args":{}})", true},
      {R"({"v":1,"key":"wrong","load":"L","id":7,"cmd":"system_info","args":{}})", false},
      {R"({"v":2,"key":")" + kKey + R"(","load":"L","id":7,"cmd":"x"})", false},
      {R"({"v":1,"key":")" + kKey + R"(","load":"L","id":-1,"cmd":"x"})", false},
      {R"({"v":1,"key":")" + kKey + R"(","id":7,"cmd":"x"})", false},
      {R"(not json)", false},
      {R"([1,2])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_call(c.text, kKey).has_value(), c.accepted) << c.text;
  }
  EXPECT_FALSE(decode_call(R"({"v":1,"key":"","load":"L","id":1,"cmd":"x"})", "").has_value());
}

TEST(DecodeCall, ReadsArgumentsBytesAndRepeatedKeys) {
  // With a repeated argument the last value wins, and the name is reported in duplicate_key, so
  // the caller can still tell that it happened.
  auto m = decode_call(
      R"({"v":1,"key":")" + kKey + R"(","load":"L","id":3,"cmd":"c","args":{"a":1,"a":2}})", kKey);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cmd, "c");
  EXPECT_EQ(m->id, 3u);
  EXPECT_EQ(m->duplicate_key, "a");
  EXPECT_EQ(std::get<Json>(m->payload)["a"], 2);

  // `bytes` is base64, and "AAEC" decodes to 0, 1, 2. The payload then holds Bytes in place of
  // Json.
  auto b = decode_call(
      R"({"v":1,"key":")" + kKey + R"(","load":"L","id":4,"cmd":"c","bytes":"AAEC"})", kKey);
  ASSERT_TRUE(b);
  ASSERT_TRUE(std::holds_alternative<Bytes>(b->payload));
  EXPECT_EQ(std::get<Bytes>(b->payload).data, (std::vector<std::uint8_t>{0, 1, 2}));

  // With neither `args` nor `bytes` the payload is an empty object, not null.
  auto none = decode_call(R"({"v":1,"key":")" + kKey + R"(","load":"L","id":5,"cmd":"c"})", kKey);
  ASSERT_TRUE(none);
  EXPECT_EQ(std::get<Json>(none->payload), Json::object());
}

TEST(Outbox, BatchesInOrderAndSchedulesOncePerBatch) {
  // Counts the wake-ups. The first message of a batch asks for one and the next two ride along, so
  // three messages give 1; after the drain the fourth message starts a new batch and makes it 2.
  int scheduled = 0;
  Outbox box([&] { ++scheduled; });
  box.answer("L", 1, true, Json{{"a", 1}});
  // \xff is never valid in UTF-8, yet the batch must still parse as strict JSON, since one bad log
  // line would otherwise lose the messages around it.
  box.event("engine-log", Json{{"line", std::string("bad \xff byte")}});
  box.channel("L", 7, 0, Json("x"));
  EXPECT_EQ(scheduled, 1);
  auto batch = parse_ordered_json_strict(box.drain());
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 3u);
  EXPECT_EQ((*batch)[0]["t"], "r");
  EXPECT_EQ((*batch)[0]["ok"], true);
  EXPECT_EQ((*batch)[1]["t"], "e");
  EXPECT_EQ((*batch)[1]["name"], "engine-log");
  EXPECT_EQ((*batch)[2]["ch"], 7);
  EXPECT_EQ(box.drain(), "");
  box.event("x", Json::object());
  EXPECT_EQ(scheduled, 2);
}

TEST(Origin, OwnOriginOnly) {
  const std::string o = "quillberg://localhost";
  EXPECT_TRUE(is_own_origin("quillberg://localhost/index.html", o));
  EXPECT_TRUE(is_own_origin("quillberg://localhost", o));
  EXPECT_TRUE(is_own_origin("quillberg://localhost?x", o));
  // A plain prefix test would pass this address and the next; after the origin the text must end
  // or go on with a separator such as / or ?.
  EXPECT_FALSE(is_own_origin("quillberg://localhost.evil/", o));
  EXPECT_FALSE(is_own_origin("quillberg://localhostx/", o));
  EXPECT_FALSE(is_own_origin("https://quillberg://localhost/", o));
  EXPECT_FALSE(is_own_origin("http://localhost/", o));
}

TEST(Responder, AnswersExactlyOnceAcrossThreads) {
  std::atomic<int> answers{0};
  Responder r([&](bool, Json) { ++answers; });
  std::vector<std::thread> ts;
  // Odd threads resolve and even ones reject, so both kinds of answer race for the single
  // delivery.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { i % 2 ? r.resolve(i) : r.reject("no"); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(answers.load(), 1);
  EXPECT_TRUE(r.answered());
}

TEST(Channel, SequenceNumbersFollowSendOrder) {
  std::vector<std::uint64_t> seqs;
  // Numbers start at 0 and rise by one per send; the channel's id is handed on unchanged.
  Channel ch(9, [&](std::uint64_t id, std::uint64_t seq, Json) {
    EXPECT_EQ(id, 9u);
    seqs.push_back(seq);
  });
  for (int i = 0; i < 5; ++i) ch.send(i);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
}

TEST(RandomHex, LengthAndAlphabet) {
  auto k = random_hex(16).value();
  // Sixteen bytes at two hex digits each.
  EXPECT_EQ(k.size(), 32u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(k, random_hex(16).value());
}

// A kernel that gives no random bytes fails start-up clearly instead of spinning for ever;
// short reads and interruptions are waited out.
TEST(RandomHex, FailingSourceIsAnErrorNotALoop) {
  int calls = 0;
  auto broken = random_hex_from(16, [&](void*, std::size_t) -> ssize_t {
    ++calls;
    // ENOSYS will not go away on a retry, so the single call counted below is what shows there is
    // no loop.
    errno = ENOSYS;
    return -1;
  });
  ASSERT_FALSE(broken);
  EXPECT_EQ(calls, 1);
  EXPECT_NE(broken.error().find("no random bytes from the kernel"), std::string::npos);

  int step = 0;
  // The first call is interrupted and must be repeated. Each later call gives one byte at the
  // start of the buffer it gets, so the reader has to move the pointer forward; four such reads
  // make "abababab".
  auto slow = random_hex_from(4, [&](void* buf, std::size_t n) -> ssize_t {
    if (step++ == 0) {
      errno = EINTR;
      return -1;
    }
    static_cast<unsigned char*>(buf)[0] = 0xab;
    return n > 0 ? 1 : 0;
  });
  ASSERT_TRUE(slow);
  EXPECT_EQ(*slow, "abababab");
}

}  // namespace
}  // namespace qb::desktop
