// The installer's stream helpers: cursor queries across chunks, UTF-8 held back at a cut,
// and plain-mode lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_install/script_run.hpp"

using namespace qb::engine_install;

namespace {
// Feeds the installer's output helpers text in hand-cut chunks and compares what each call
// returns. The two chunk helpers keep their state in a string owned by the caller, so a table row
// is a sequence: one carry or pending string lives through the chunks of a row and starts empty
// for the next. The line helper takes one complete string per call.
const std::string kQuery = "\x1b[6n";
const std::string kReply = "\x1b[1;1R";
}  // namespace

TEST(CursorQueries, AnsweredOnceWhenTheirLastByteArrives) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> replies;  // per chunk
  };
  const Case cases[] = {
      {"none", {"plain text"}, {""}},
      {"one", {"a" + kQuery + "b"}, {kReply}},
      {"two in one chunk", {kQuery + "x" + kQuery}, {kReply + kReply}},
      {"split after [6", {"\x1b[6", "n"}, {"", kReply}},
      {"split after ESC", {"ab\x1b", "[6n"}, {"", kReply}},
      {"split over three chunks", {"\x1b", "[", "6n"}, {"", "", kReply}},
      {"not repeated by the carry", {kQuery, "", "x"}, {kReply, "", ""}},
      {"other sequences ignored", {"\x1b[5n\x1b[6m"}, {""}},
  };
  for (const auto& c : cases) {
    std::string carry;
    for (std::size_t i = 0; i < c.chunks.size(); ++i)
      EXPECT_EQ(answer_cursor_queries(carry, c.chunks[i]), c.replies[i]) << c.name << " #" << i;
    // The query is four bytes long, so an unfinished one is at most three. A longer carry could
    // hold a complete query, which would then be answered again with the next chunk.
    EXPECT_LE(carry.size(), 3u) << c.name;
  }
}

TEST(Utf8Chunks, HoldsBackAnIncompleteSequenceOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> texts;
    std::string left;  // pending at the end
  };
  const std::string euro = "\xE2\x82\xAC";       // 3 bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // 4 bytes
  const Case cases[] = {
      {"ascii", {"abc"}, {"abc"}, ""},
      {"3-byte cut after 2",
       {"x" + euro.substr(0, 2), euro.substr(2) + "y"},
       {"x", euro + "y"},
       ""},
      {"3-byte cut after 1", {euro.substr(0, 1), euro.substr(1)}, {"", euro}, ""},
      {"4-byte cut after 3", {smile.substr(0, 3), smile.substr(3)}, {"", smile}, ""},
      {"complete sequence at end", {"a" + euro}, {"a" + euro}, ""},
      {"invalid byte replaced",
       {"a\xFF"
        "b"},
       {"a\xEF\xBF\xBD"
        "b"},
       ""},
      {"lone continuation replaced", {"a\x80"}, {"a\xEF\xBF\xBD"}, ""},
      {"lead at end held", {"ok\xE2"}, {"ok"}, "\xE2"},
  };
  for (const auto& c : cases) {
    std::string pending;
    for (std::size_t i = 0; i < c.chunks.size(); ++i)
      EXPECT_EQ(decode_utf8_chunk(pending, c.chunks[i]), c.texts[i]) << c.name << " #" << i;
    // Only a sequence that may still be completed stays here: 0xE2 opens three bytes and waits,
    // while 0xFF can open none and has already become U+FFFD in the returned text.
    EXPECT_EQ(pending, c.left) << c.name;
  }
}

TEST(InstallerLines, TrailingLineEndsRemovedTextRepaired) {
  EXPECT_EQ(installer_line_text("done\r\n"), "done");
  EXPECT_EQ(installer_line_text("done\r\r\n\n"), "done");
  EXPECT_EQ(installer_line_text("\r\n"), "");
  EXPECT_EQ(installer_line_text("a\rb\n"), "a\rb");
  // 0xC3 opens a two-byte sequence, but a line has no later chunk to complete it, so it is
  // replaced at once instead of being held back.
  EXPECT_EQ(installer_line_text("bad \xC3\n"), "bad \xEF\xBF\xBD");
}
