#pragma once
// What a command of the table is: its name, where its body runs, and how its arguments
// are read. Modules' command lists (commands_*.cpp) are built from these pieces.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/call.hpp"

namespace qb::app {

enum class Way {
  Inline,    // answered inside the dispatcher, on the receiving thread
  Sync,      // body on the receiving thread
  Async,     // body as a runtime task
  Blocking,  // a task that waits for work on the blocking pool
};

using Reply = std::expected<Json, std::string>;

// How a value of the wrong kind is named in rejection texts ("integer `5`", "null", ...).
std::string unexpected_text(const Json& v);

// Reads named arguments with the dispatcher's rejection texts:
//   "invalid args `{key}` for command `{name}`: {cause}".
class Args {
 public:
  Args(std::string_view command, const desktop::Payload& payload,
       desktop::ChannelFactory channels = {});

  std::expected<std::string, std::string> string(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> opt_string(std::string_view key) const;
  std::expected<std::vector<std::string>, std::string> string_list(std::string_view key) const;
  std::expected<std::optional<std::vector<std::string>>, std::string> opt_string_list(
      std::string_view key) const;
  std::expected<std::uint64_t, std::string> u64(std::string_view key) const;
  std::expected<std::uint16_t, std::string> u16(std::string_view key) const;
  std::expected<std::optional<bool>, std::string> opt_bool(std::string_view key) const;
  std::expected<desktop::Channel, std::string> channel(std::string_view key) const;
  // A required argument parsed by a reader of its own (its error text is the cause).
  std::expected<Json, std::string> raw(std::string_view key) const;

  std::string_view command() const { return command_; }
  // A key the page's message repeated (the wire keeps the last value), for struct readers.
  void set_duplicate_key(std::string key) { duplicate_ = std::move(key); }
  const std::string& duplicate_key() const { return duplicate_; }
  // The rejection text for key with the given cause.
  std::string invalid(std::string_view key, std::string_view cause) const;

 private:
  std::expected<const Json*, std::string> lookup(std::string_view key, bool required) const;
  std::string_view command_;
  const desktop::Payload& payload_;
  desktop::ChannelFactory channels_;
  std::string duplicate_;
};

// A prepared body: runs where the command's way says, answers a JSON value or an error.
using Task = std::move_only_function<Reply(const desktop::AppHandle&)>;
using Prepared = std::expected<Task, std::string>;
using Prepare = Prepared (*)(const Args&);

struct CommandSpec {
  std::string_view name;
  Way way;
  Prepare prepare;  // reads the arguments in table order; an error rejects the call
};

}  // namespace qb::app
