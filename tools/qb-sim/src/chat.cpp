/*
 * Splits text into countable pieces and builds canned Markdown replies from a conversation. A
 * reply depends only on the messages, the model id and the effort, with no random source or stored
 * state, so the same request gives the same answer. The last user message supplies the topic words
 * and, through keywords or a hash, the layout of the reply. The same tokenizer serves both the
 * token counts and the word list, so a change to its splitting rules alters both.
 */
#include "chat.hpp"

#include <cctype>
#include <cstdint>

#include "util.hpp"

namespace qbsim {

using json = nlohmann::json;

// Blanks stick to the front of the piece that follows, so "Hi, you" gives "Hi", "," and " you". A
// newline is a piece of its own, and blanks before a newline or at the end form a piece too. Each
// pass consumes at least one byte, so the loop ends and no byte is lost.
std::vector<std::string> tokenize(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  // Bytes from 0x80 up count as word bytes, which keeps multi-byte UTF-8 characters in one piece.
  // The unsigned type matters because isalnum is undefined for negative values other than EOF.
  auto word_byte = [](unsigned char c) { return std::isalnum(c) || c >= 0x80 || c == '_'; };
  while (i < text.size()) {
    size_t start = i;
    if (text[i] == '\n') {
      out.push_back("\n");
      ++i;
      continue;
    }
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && text[i] != '\n') {
      if (word_byte(static_cast<unsigned char>(text[i]))) {
        while (i < text.size() && word_byte(static_cast<unsigned char>(text[i]))) ++i;
      } else {
        ++i;
      }
    }
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

size_t count_tokens(const std::string& text) {
  return tokenize(text).size();
}

// Accepts a plain string or an array of parts. Text parts are joined without a separator, and
// anything else adds nothing, so null content yields an empty string.
static std::string content_text(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string s;
  if (content.is_array())
    for (auto& part : content)
      if (part.is_object() && part.contains("text") && part["text"].is_string())
        s += part["text"].get<std::string>();
  return s;
}

size_t count_prompt_tokens(const json& messages) {
  size_t n = 0;
  if (!messages.is_array()) return 0;
  for (auto& m : messages) {
    // The 4 is added even for an element that is not an object or has no content. One message "Hi,
    // you" costs 4 + 3 = 7.
    n += 4;
    if (m.is_object() && m.contains("content")) n += count_tokens(content_text(m["content"]));
  }
  return n;
}

// Unsigned multiplication wraps modulo 2^64, which is well defined, so a text hashes to the same
// value in every run; std::hash does not promise that.
static uint64_t fnv(const std::string& s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

ChatReply generate_reply(const json& messages, const std::string& model_id,
                         const std::string& effort) {
  std::string last_user;
  size_t turns = 0;
  if (messages.is_array()) {
    // Each user message with content overwrites the previous one, so the last wins, while turns
    // counts message objects of every role.
    for (auto& m : messages) {
      if (!m.is_object()) continue;
      ++turns;
      if (m.value("role", "") == "user" && m.contains("content"))
        last_user = content_text(m["content"]);
    }
  }
  ChatReply r;
  // "/echo text" answers the text verbatim: handy for tests that need exact tokens.
  if (last_user.rfind("/echo ", 0) == 0) {
    // Skips the six bytes of the prefix, so "/echo hi" answers "hi". Reasoning is still added
    // below if an effort is given.
    r.content = last_user.substr(6);
  } else {
    std::vector<std::string> words;
    // Only pieces starting with an alphanumeric character count as words, so "What is a list?"
    // gives four and drops the question mark.
    for (auto& t : tokenize(last_user)) {
      std::string w;
      for (char c : t)
        if (c != ' ' && c != '\t' && c != '\n') w += c;
      if (!w.empty() && std::isalnum(static_cast<unsigned char>(w[0]))) words.push_back(w);
    }
    std::string topic;
    for (size_t i = 0; i < words.size() && i < 6; ++i) topic += (i ? " " : "") + words[i];
    if (topic.empty()) topic = "your question";
    std::string lu = ascii_lower(last_user);
    // The hash picks a layout from 0 to 3, then keywords override it. The checks are plain
    // substring searches and the last match wins, so "list the code" becomes a list and "stable"
    // counts as "table".
    int kind = static_cast<int>(fnv(last_user) % 4);
    if (lu.find("table") != std::string::npos) kind = 1;
    if (lu.find("code") != std::string::npos || lu.find("program") != std::string::npos) kind = 2;
    if (lu.find("math") != std::string::npos || lu.find("formula") != std::string::npos) kind = 3;
    if (lu.find("list") != std::string::npos) kind = 0;
    std::string head = "You asked about **" + topic + "**. ";
    switch (kind) {
      case 0:
        r.content = head +
                    "Here are the main points:\n\n"
                    "1. **Context** — your message had " +
                    std::to_string(words.size()) + " words in a conversation of " +
                    std::to_string(turns) +
                    " messages.\n"
                    "2. **Approach** — break the problem into small steps and check each one.\n"
                    "3. **Result** — combine the steps and verify the outcome.\n\n"
                    "- Tip: keep notes as you go.\n- Tip: test the edge cases first.\n";
        break;
      case 1:
        r.content = head +
                    "A quick summary:\n\n"
                    "| Aspect | Value |\n|---|---|\n"
                    "| Words in your message | " +
                    std::to_string(words.size()) +
                    " |\n"
                    "| Messages so far | " +
                    std::to_string(turns) +
                    " |\n"
                    "| Model | `" +
                    model_id +
                    "` |\n"
                    "| Confidence | high |\n";
        break;
      case 2:
        r.content = head +
                    "Here is a small example:\n\n```python\n"
                    "def summarize(text: str) -> str:\n"
                    "    words = text.split()\n"
                    "    return \" \".join(words[:6])\n\n"
                    "print(summarize(\"" +
                    topic +
                    "\"))\n```\n\n"
                    "It prints the first words of the input.\n";
        break;
      default:
        r.content = head +
                    "The idea can be written as a formula. For a sum of squares, "
                    "$a^2 + b^2 = c^2$, and in general:\n\n"
                    "$$\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}$$\n\n"
                    "With n = " +
                    std::to_string(words.size()) + " this gives " +
                    std::to_string(words.size() * (words.size() + 1) / 2) + ".\n";
        break;
    }
  }
  if (!effort.empty()) {
    r.reasoning = "The user wants to know about " +
                  (last_user.empty() ? std::string("something") : last_user.substr(0, 80)) +
                  ". Let me think about how to answer clearly.";
    // The text grows by level: "low" keeps the opening only, "high" gets all three parts, and any
    // other non-empty value is treated like "medium".
    if (effort != "low")
      r.reasoning +=
          " First I recall what matters most, then I pick a format that fits: a list, "
          "a table, a code block or a formula. Finally I check the answer for mistakes.";
    if (effort == "high")
      r.reasoning +=
          " I should also consider edge cases and say which assumptions I made, "
          "so the answer stays correct when the details change.";
  }
  return r;
}

}  // namespace qbsim
