#pragma once
// The engine control endpoints: stop, start, status, metrics, and the daemon's shutdown.
#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <vector>

#include "daemon/client.hpp"
#include "daemon/records.hpp"

namespace qb::daemon {

std::expected<StopResult, std::string> daemon_stop_engine(const DaemonClient& c, bool force);
// The started engine's pid, 0 when the daemon names none.
std::expected<std::uint32_t, std::string> daemon_start_engine(const DaemonClient& c,
                                                              const std::string& model,
                                                              std::uint16_t port,
                                                              const std::vector<std::string>& args);
// Its error's kind tells an engine start whether the daemon is there at all.
DaemonResult<DaemonStatus> daemon_engine_status(const DaemonClient& c);
std::expected<Footprint, std::string> daemon_engine_metrics(const DaemonClient& c);
// A daemon that drops the connection while it exits has shut down; only an error status
// fails, with the whole body as its detail.
std::expected<void, std::string> daemon_post_shutdown(const DaemonClient& c);

// Reads an answer text as a record, errors as "bad daemon response: ..." (of kind BadResponse
// where the error is a DaemonError).
template <class T, class E, class F>
std::expected<T, E> read_answer(const std::expected<std::string, E>& text, F&& read) {
  auto bad = [](const std::string& why) {
    if constexpr (std::is_same_v<E, DaemonError>)
      return DaemonError{DaemonErrorKind::BadResponse, bad_daemon_response(why)};
    else
      return bad_daemon_response(why);
  };
  if (!text) return std::unexpected(text.error());
  auto v = parse_json_strict(*text, DuplicateKeys::Reject);
  if (!v) return std::unexpected(bad(v.error()));
  auto rec = read(*v);
  if (!rec) return std::unexpected(bad(rec.error()));
  return std::move(*rec);
}

}  // namespace qb::daemon
