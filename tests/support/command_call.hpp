#pragma once
// One page command as the page sends it: encoded for the wire, decoded by the real codec, run
// by the dispatcher, its answer awaited. Failures (a call the codec drops, a name the table
// does not have, no answer in time) are reported to the running test, never waited out.
#include <chrono>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/call.hpp"

namespace qb::app::testing {

struct CallOptions {
  // How long the answer may take.
  std::chrono::milliseconds wait{20000};
  // False where a test looks at names the table may not have: an unknown name is no failure.
  bool require_handled = true;
  // False for a command that is never answered: a missing answer is no failure.
  bool require_answer = true;
  // The call's channels (none unless a test reads them).
  desktop::ChannelFactory channels{};
};

struct CallAnswer {
  bool handled = false;   // the table has the command
  bool answered = false;  // its answer came within the wait
  bool ok = false;
  Json value;
};

// args is the call's arguments as JSON text, sent as written (so a repeated key reaches the
// dispatcher as the wire reports it), or as a JSON value.
CallAnswer call_command(const desktop::AppHandle& app, std::string_view cmd, const char* args,
                        const CallOptions& options = {});
CallAnswer call_command(const desktop::AppHandle& app, std::string_view cmd, const Json& args,
                        const CallOptions& options = {});
// A std::string would silently become a JSON string value: pass .c_str() or a Json.
CallAnswer call_command(const desktop::AppHandle& app, std::string_view cmd,
                        const std::string& args, const CallOptions& options = {}) = delete;

}  // namespace qb::app::testing
