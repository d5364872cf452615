// A small deterministic reply generator (no model weights): replies are built from the
// conversation and carry Markdown (lists, tables, code, TeX) so the chat page has real content.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qbsim {

// Pieces whose concatenation is the text; each counts as one token.
std::vector<std::string> tokenize(const std::string& text);
size_t count_tokens(const std::string& text);
// Prompt tokens of a message list: content tokens plus 4 per message.
size_t count_prompt_tokens(const nlohmann::json& messages);

struct ChatReply {
  std::string reasoning;
  std::string content;
};
// effort: "" (no reasoning), "low", "medium" or "high".
ChatReply generate_reply(const nlohmann::json& messages, const std::string& model_id,
                         const std::string& effort);

}  // namespace qbsim
