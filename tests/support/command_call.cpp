/*
 * Builds the call's wire text, decodes it with the desktop codec, hands the result to the
 * dispatcher and waits on a future for the responder's answer. The stages run in that order and
 * the first that fails returns early, so the flags in the answer show how far the call came.
 */
#include "command_call.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <utility>

#include "app/dispatcher.hpp"
#include "desktop/bridge.hpp"
#include "desktop/builder.hpp"

namespace qb::app::testing {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

}  // namespace

CallAnswer call_command(const desktop::AppHandle& app, std::string_view cmd, const char* args,
                        const CallOptions& options) {
  // args is spliced in unparsed, which keeps repeated keys and number spellings as the test wrote
  // them.
  std::string wire = R"({"v":1,"key":")" + kKey + R"(","load":"L","id":1,"cmd":")" +
                     std::string(cmd) + R"(","args":)" + std::string(args) + "}";
  CallAnswer a;
  auto m = desktop::decode_call(wire, kKey);
  if (!m) {
    ADD_FAILURE() << "the wire codec dropped " << wire;
    return a;
  }
  // Shared with the responder, so an answer that comes after the wait has ended still finds a live
  // promise.
  auto done = std::make_shared<std::promise<std::pair<bool, Json>>>();
  desktop::CommandMessage msg;
  msg.name = m->cmd;
  msg.payload = std::move(m->payload);
  msg.duplicate_key = m->duplicate_key;
  msg.channels = options.channels;
  msg.responder = desktop::Responder([done](bool ok, Json v) { done->set_value({ok, v}); });
  a.handled = dispatch_command(msg, app);
  if (!a.handled) {
    if (options.require_handled) ADD_FAILURE() << cmd << " is not a command";
    return a;
  }
  auto fut = done->get_future();
  // The wait is bounded; on a timeout answered stays false and value keeps its default.
  if (fut.wait_for(options.wait) != std::future_status::ready) {
    if (options.require_answer) ADD_FAILURE() << cmd << " was not answered";
    return a;
  }
  a.answered = true;
  std::tie(a.ok, a.value) = fut.get();
  return a;
}

CallAnswer call_command(const desktop::AppHandle& app, std::string_view cmd, const Json& args,
                        const CallOptions& options) {
  return call_command(app, cmd, dump_json(args).c_str(), options);
}

}  // namespace qb::app::testing
