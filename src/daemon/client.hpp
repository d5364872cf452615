#pragma once
// The engine daemon's HTTP client: how its URL, token and port are found, the one request
// procedure every endpoint follows, and the three error texts.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "platform/port_owner.hpp"
#include "platform/secrets.hpp"

namespace qb::daemon {

// Another user's process listening on the daemon's loopback port.
struct ForeignListener {
  std::uint16_t port = 0;
  std::string name;  // "another user's process (alice)"
};
// The text a request to it fails with: the page's port-in-use form (no pid can be seen).
std::string foreign_listener_text(const ForeignListener& f);

// What requests share: the connect limit. Each request uses its own easy handle; proxies
// are never used for the daemon.
struct Agent {
  std::chrono::milliseconds connect_timeout{5000};
  // Set on the built-in loopback address only: names another user's daemon listening there,
  // which then gets no request (its engine, its accounting are not ours).
  std::function<std::optional<ForeignListener>()> foreign;
};

// One reading of the token's source: the token or none, or an error when the source could
// not be read (the keyring locked, slow or gone).
using TokenRead = std::expected<std::optional<std::string>, std::string>;

// The daemon token, known now or read when a request first needs it: the keyring lookup behind
// the setting (a D-Bus round trip, and the keyring's own start when it is not running) must not
// hold up the window. Copies share the reading. Only a successful reading is kept: after a
// failure the next request reads again once the retry pause (timings().daemon_token_retry) has
// passed, and refresh() (the settings were saved) makes the next request read afresh.
// Concurrent requests wait for the one reading in progress instead of starting their own.
class DaemonToken {
 public:
  DaemonToken() = default;
  DaemonToken(std::nullopt_t) {}
  DaemonToken(std::optional<std::string> value);
  DaemonToken(std::string value) : DaemonToken(std::optional<std::string>(std::move(value))) {}
  DaemonToken(const char* value) : DaemonToken(std::string(value)) {}
  static DaemonToken deferred(std::function<TokenRead()> read);

  // The token to send now; reads the source when a reading is due.
  std::optional<std::string> get() const;
  // The next get() reads the source again (a token known at the start stays as it is).
  void refresh() const;
  explicit operator bool() const { return get().has_value(); }
  std::string operator*() const { return get().value_or(std::string()); }
  friend bool operator==(const DaemonToken& a, const DaemonToken& b) { return a.get() == b.get(); }
  friend bool operator==(const DaemonToken& a, const std::optional<std::string>& b) {
    return a.get() == b;
  }

 private:
  struct State {
    std::function<TokenRead()> read;  // empty for a token known at the start
    std::mutex mu;                    // held for a reading, so concurrent users share it
    std::atomic<bool> stale{false};   // set by refresh(), without waiting for a reading
    bool have = false;                // a reading succeeded (or the token was known)
    std::optional<std::chrono::steady_clock::time_point> failed_at;
    std::optional<std::string> value;
  };
  std::shared_ptr<State> s_;
};

// A plain copy is the same client: it shares the agent, the watchers-started flag and the
// log cursor through their shared pointers, so watchers start once and logs are read once
// whichever copy asks. new_daemon_client makes one that shares nothing.
struct DaemonClient {
  std::string base_url;  // without trailing "/"
  DaemonToken token;
  std::shared_ptr<const Agent> agent;
  std::shared_ptr<std::atomic<bool>> watchers_started;
  std::shared_ptr<std::atomic<std::uint64_t>> log_cursor;
};

inline constexpr std::uint16_t kDefaultDaemonPort = 19000;
inline constexpr std::uint16_t kLegacyDaemonPort = 1900;

DaemonClient new_daemon_client(std::string base_url, DaemonToken token);
DaemonClient new_daemon_client_from(std::string_view base_url, DaemonToken token);
std::optional<DaemonClient> clone_daemon_client(const std::optional<DaemonClient>& c);

// The daemon's loopback port, worked out at the first ask and kept from then on: the
// application's engine state holds one, so the port is probed once per application, not per
// request. Concurrent first askers wait while the first one probes; the first asker's tables
// count. A new one (a test's own state) works the port out afresh.
class DaemonPortChoice {
 public:
  std::uint16_t get(const platform::ListenerTables& tables = {}) const;

 private:
  mutable std::once_flag once_;
  mutable std::uint16_t port_ = 0;
};
// Shared with the threads that launch the daemon, which are never waited for.
using DaemonPort = std::shared_ptr<const DaemonPortChoice>;

// QUILLBERG_DAEMON_URL, else daemon_url, else the loopback default on `port`; the token
// likewise from QUILLBERG_DAEMON_TOKEN, else daemon_token (from `secrets` when desktop.json
// holds none, read at the first request that needs it). Always a client. On the loopback
// default, with no token set, a daemon of another user found there is refused (see
// Agent::foreign). The listeners' owners are read from `tables`.
std::optional<DaemonClient> resolve_daemon_client(std::shared_ptr<platform::SecretStore> secrets,
                                                  const DaemonPortChoice& port,
                                                  const platform::ListenerTables& tables = {});

// The same rules over given sources (the environment is still read through the overlay).
struct DaemonSettings {
  std::optional<std::string> url;
  DaemonToken token;
};
// foreign looks at the loopback port (tests give a fake reading).
DaemonClient resolve_daemon_client_from(
    const DaemonSettings& settings, const std::function<std::uint16_t()>& port,
    const std::function<std::optional<ForeignListener>(std::uint16_t)>& foreign = {});

// Makes the client refuse another user's listener at 127.0.0.1:port (Agent::foreign) unless
// it carries a token: what the built-in address gets. `foreign` looks (default:
// foreign_listener).
void refuse_foreign_listener(
    DaemonClient& c, std::uint16_t port,
    const std::function<std::optional<ForeignListener>(std::uint16_t)>& foreign = {});

// Another user's listener on 127.0.0.1:port, from /proc/net/tcp and tcp6 (or the tables
// given); none when the listener is this user's or nothing listens.
std::optional<ForeignListener> foreign_listener(std::uint16_t port,
                                                const platform::ListenerTables& tables = {});
// The same over given listener uids (those loopback_listener_uids gives) and this user.
std::optional<ForeignListener> foreign_listener_among(std::uint16_t port,
                                                      const std::vector<uid_t>& uids, uid_t self);

// What DaemonPortChoice works out: the configured port (else the default) unless only the legacy
// port answers; the legacy port as configured is taken without probing. A port where
// `foreign` (default: foreign_listener) finds another user's listener is not asked at all.
std::uint16_t compute_daemon_port(
    std::optional<std::uint16_t> configured, std::uint16_t default_port, std::uint16_t legacy_port,
    const std::function<std::optional<ForeignListener>(std::uint16_t)>& foreign = {});

// GET /health without the token: any status below 400 is healthy.
bool daemon_health_ok(const DaemonClient& c);
// The version /health reports, none on any failure.
std::optional<std::string> daemon_health_version(const DaemonClient& c);

// POST with a JSON body (keys in byte order); the answer as any JSON value.
std::expected<SortedJson, std::string> post_daemon_json(const DaemonClient& c,
                                                        std::string_view path,
                                                        const SortedJson& body);

// ---- the request procedure, for the endpoint functions ----

enum class Method { Get, Post };

// How a daemon call failed, for callers that act on it; the page sees the text alone.
enum class DaemonErrorKind {
  Unreachable,  // no answer: daemon_unreachable (also another user's listener, a bad token)
  Status,       // an answer of status 400 or more: daemon_status_error
  BadResponse,  // an answer that cannot be read as asked: bad_daemon_response
};
struct DaemonError {
  DaemonErrorKind kind = DaemonErrorKind::Unreachable;
  std::string text;  // one of the three error texts
};
template <class T>
using DaemonResult = std::expected<T, DaemonError>;

// One request with the token header. On a status below 400 the body text; otherwise one of
// the three errors. A zero deadline means none.
DaemonResult<std::string> daemon_call(const DaemonClient& c, Method method, std::string_view path,
                                      const std::optional<SortedJson>& body,
                                      std::chrono::milliseconds deadline);
// The same with the error's text alone.
std::expected<std::string, std::string> daemon_request(const DaemonClient& c, Method method,
                                                       std::string_view path,
                                                       const std::optional<SortedJson>& body,
                                                       std::chrono::milliseconds deadline);

// The raw outcome of one exchange, for endpoints that classify it their own way.
struct RawAnswer {
  long status = 0;
  std::string body;                       // as received; empty when unreadable
  std::optional<std::string> read_error;  // the body could not be read whole
};
struct RawRequest {
  Method method = Method::Get;
  std::string path;
  std::optional<SortedJson> body;
  std::chrono::milliseconds deadline{0};
  bool send_token = true;
  bool read_body = true;
};
// The transport error text when no status line arrived.
std::expected<RawAnswer, std::string> daemon_exchange(const DaemonClient& c, const RawRequest& r);

// A streamed answer read line by line (no deadline). on_status is called once with the
// status; for a status below 400, on_line gets each line without its line feed and may
// return false to stop. The error is the transport text (after a status, a broken stream).
std::expected<void, std::string> daemon_stream_lines(
    const DaemonClient& c, const RawRequest& r, const std::function<bool(long)>& on_status,
    const std::function<bool(std::string_view)>& on_line);

// The three error texts.
std::string daemon_unreachable(std::string_view base_url, std::string_view transport);
std::string daemon_status_error(long status, std::string_view detail);
std::string bad_daemon_response(std::string_view message);
// The detail of an error answer: a string "detail", else a string "error", else the body.
std::string error_detail(std::string_view body);

}  // namespace qb::daemon
