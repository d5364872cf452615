/*
 * Sends the engine and shutdown requests to the daemon and turns the answers into records or error
 * texts. Where a record is expected, the request's result goes straight to read_answer, which
 * hands on a failed request's error and parses the text otherwise. Shutdown reads no record and
 * judges the raw exchange by its status.
 */
#include "daemon/control.hpp"

#include "common/text.hpp"
#include "common/timings.hpp"

namespace qb::daemon {

std::expected<StopResult, std::string> daemon_stop_engine(const DaemonClient& c, bool force) {
  SortedJson body = SortedJson::object();
  // Left out when not forced, so a plain stop sends an empty object.
  if (force) body["force"] = true;
  auto text = daemon_request(c, Method::Post, "/engine/stop", body, timings().daemon_long);
  return read_answer<StopResult>(text, read_stop_result);
}

std::expected<std::uint32_t, std::string> daemon_start_engine(
    const DaemonClient& c, const std::string& model, std::uint16_t port,
    const std::vector<std::string>& args) {
  SortedJson body = SortedJson::object();
  body["args"] = args;
  body["model"] = model;
  body["port"] = port;
  auto text = daemon_request(c, Method::Post, "/engine/start", body, timings().daemon_request);
  auto started = read_answer<Started>(text, read_started);
  if (!started) return std::unexpected(started.error());
  return started->pid.value_or(0);
}

DaemonResult<DaemonStatus> daemon_engine_status(const DaemonClient& c) {
  // daemon_call keeps the error's kind, which daemon_request's plain string would lose.
  auto text = daemon_call(c, Method::Get, "/engine/status", std::nullopt, timings().daemon_request);
  return read_answer<DaemonStatus>(text, read_daemon_status);
}

std::expected<Footprint, std::string> daemon_engine_metrics(const DaemonClient& c) {
  auto text =
      daemon_request(c, Method::Get, "/engine/metrics", std::nullopt, timings().daemon_request);
  return read_answer<Footprint>(text, read_footprint);
}

std::expected<void, std::string> daemon_post_shutdown(const DaemonClient& c) {
  RawRequest r;
  r.method = Method::Post;
  r.path = "/shutdown";
  r.body = SortedJson::object();
  r.deadline = timings().daemon_long;
  auto ans = daemon_exchange(c, r);
  if (!ans || ans->status < 400) return {};
  // A body that broke off or isn't valid UTF-8 is dropped whole, leaving the status to tell the
  // failure.
  std::string body = ans->read_error || !text::is_valid_utf8(ans->body) ? std::string() : ans->body;
  return std::unexpected(daemon_status_error(ans->status, body));
}

}  // namespace qb::daemon
