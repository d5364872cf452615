#pragma once
// The wire between page and back end: decoding the page's call messages and batching what
// goes back (answers, events, channel messages) into one delivery per main-loop turn.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "desktop/call.hpp"

namespace qb::desktop {

struct CallMessage {
  std::string load;  // per page load, echoed in every answer
  std::uint64_t id = 0;
  std::string cmd;
  Payload payload;
  std::string duplicate_key;  // the wire keeps the last value of a repeated key
};

// The header the headless host reads its token from; the page's http mode sends it.
inline constexpr std::string_view kTokenHeader = "X-Quillberg-Token";

// A call's JSON as every face decodes it: strict, a repeated key noted (the last value kept)
// so that readers of records answer it the same whichever face carried the call.
struct DecodedJson {
  Json value;
  std::string duplicate_key;
};
std::expected<DecodedJson, std::string> decode_call_json(std::string_view text);

// Parses one posted text; none when it is not ours (bad JSON, wrong version or key).
// Such messages are dropped silently: there is no trusted caller to answer.
std::optional<CallMessage> decode_call(std::string_view text, std::string_view key);

// Compares two secrets (keys, tokens) in time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

// A random hex key of n bytes from the kernel; an error when the kernel has none to give.
std::expected<std::string, std::string> random_hex(std::size_t n_bytes);
// The same over a given source with getrandom's contract (tests).
std::expected<std::string, std::string> random_hex_from(
    std::size_t n_bytes, const std::function<ssize_t(void*, std::size_t)>& source);

// Collects outgoing items from any thread; the face drains them on its main thread.
class Outbox {
 public:
  // schedule is called (from the pushing thread) when the first item of a batch arrives.
  explicit Outbox(std::function<void()> schedule) : schedule_(std::move(schedule)) {}

  void answer(const std::string& load, std::uint64_t id, bool ok, Json value);
  void event(std::string_view name, const Json& payload);
  void channel(const std::string& load, std::uint64_t ch, std::uint64_t seq, Json value);

  // The batch as JSON text (an array), or empty when nothing is waiting.
  std::string drain();

 private:
  void push(Json item);
  std::mutex mu_;
  std::vector<Json> items_;
  bool scheduled_ = false;
  std::function<void()> schedule_;
};

// Whether a URL lies on the page's own origin ("quillberg://localhost/...").
bool is_own_origin(std::string_view url, std::string_view origin);

}  // namespace qb::desktop
