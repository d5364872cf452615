#include "convert/checkpoint_api.hpp"

#include "common/timings.hpp"
#include "daemon/control.hpp"
#include "daemon/record_reader.hpp"

namespace qb::convert {

std::expected<CheckpointStatus, std::string> read_checkpoint_status(const SortedJson& v) {
  daemon::RecordReader r(v, "CheckpointStatus");
  CheckpointStatus s;
  if (const SortedJson* job = r.member("job"); job && !job->is_null()) {
    daemon::RecordReader jr(*job, "CheckpointJob");
    CheckpointJob j;
    j.id = jr.string("id");
    j.state = jr.string("state");
    j.exitCode = jr.nullable_i32("exitCode");
    if (jr.error()) return std::unexpected(*jr.error());
    s.job = std::move(j);
  }
  if (r.error()) return std::unexpected(*r.error());
  return s;
}

std::expected<daemon::Started, std::string> daemon_checkpoint_start(
    const daemon::DaemonClient& c, const std::string& id, const std::vector<std::string>& args) {
  SortedJson body = SortedJson::object();
  body["args"] = args;
  body["id"] = id;
  auto text = daemon::daemon_request(c, daemon::Method::Post, "/checkpoint/start", body,
                                     timings().daemon_long);
  return daemon::read_answer<daemon::Started>(text, daemon::read_started);
}

std::expected<CheckpointStatus, std::string> daemon_checkpoint_status(
    const daemon::DaemonClient& c) {
  auto text = daemon::daemon_request(c, daemon::Method::Get, "/checkpoint/status", std::nullopt,
                                     timings().daemon_request);
  return daemon::read_answer<CheckpointStatus>(text, read_checkpoint_status);
}

std::expected<void, std::string> daemon_checkpoint_cancel(const daemon::DaemonClient& c,
                                                          const std::string& id) {
  SortedJson body = SortedJson::object();
  body["id"] = id;
  auto r = daemon::post_daemon_json(c, "/checkpoint/cancel", body);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace qb::convert
