/*
 * Talks HTTP to the engine daemon through libcurl, with a fresh easy handle for each request.
 * Resolving a client picks the URL and token from the environment, the settings or the built-in
 * loopback address, whose port is found by health checks. A request then passes the
 * foreign-listener check, the token reading, the token check and prepare, in that order, before
 * curl runs and feeds the body to write_cb. daemon_exchange returns the raw outcome, which
 * daemon_call sorts into error kinds, while daemon_stream_lines hands out lines as they arrive.
 * Copies of a client share token state, which a mutex guards during readings.
 */
#include "daemon/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <mutex>

#include "common/text.hpp"
#include "common/timings.hpp"
#include "config/settings_keys.hpp"
#include "daemon/record_reader.hpp"
#include "daemon/records.hpp"
#include "net/curl_handle.hpp"
#include "platform/env.hpp"
#include "platform/port_owner.hpp"

namespace qb::daemon {
namespace {

// A variable that is blank or not valid UTF-8 counts as unset, so QUILLBERG_DAEMON_URL set to two
// spaces falls through to the settings instead of becoming an unusable URL.
std::optional<std::string> env_value(std::string_view name) {
  auto v = platform::env_get(name);
  if (!v || !text::is_valid_utf8(*v) || text::is_blank(*v)) return std::nullopt;
  return v;
}

// State of one transfer, reached by write_cb through a raw pointer, so it must outlive
// curl_easy_perform. With on_status null the body is simply collected; with it set, on_line must
// be set too.
struct Sink {
  std::string* body = nullptr;
  bool read_body = true;
  // Tells a deliberate stop from a broken transfer, since curl reports a write error for both when
  // the callback takes fewer bytes than offered.
  bool stopped = false;  // the caller stopped reading on purpose
  // Streams: lines are handed out as they complete.
  const std::function<bool(long)>* on_status = nullptr;
  const std::function<bool(std::string_view)>* on_line = nullptr;
  CURL* h = nullptr;
  bool status_seen = false;
  bool line_mode = false;
  std::string pending;
};

// Returning anything but len makes curl abort the transfer, which is how reading is cut short
// here. Each path that returns 0 sets stopped first, so the callers do not report the abort as a
// failure.
size_t write_cb(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  if (!s->read_body) {
    s->stopped = true;
    return 0;  // the status is all that is wanted
  }
  // The first body chunk comes after the status line, so the code is known by now. Line mode is
  // entered below 400 alone; the body of an error answer is collected as plain text.
  if (s->on_status && !s->status_seen) {
    s->status_seen = true;
    long code = 0;
    curl_easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &code);
    if (!(*s->on_status)(code)) {
      s->stopped = true;
      return 0;
    }
    s->line_mode = code < 400;
  }
  if (!s->line_mode) {
    if (s->body) s->body->append(data, len);
    return len;
  }
  // Chunks break anywhere, so an unfinished line waits in pending. For "ab\ncd" followed by "e\n",
  // the first call hands out "ab" and keeps "cd", and the second hands out "cde".
  s->pending.append(data, len);
  std::size_t start = 0;
  while (true) {
    auto nl = s->pending.find('\n', start);
    if (nl == std::string::npos) break;
    // The view points into pending, which the erase below and the next append change, so on_line
    // must copy what it wants to keep.
    std::string_view line(s->pending.data() + start, nl - start);
    if (!(*s->on_line)(line)) {
      s->stopped = true;
      return 0;
    }
    start = nl + 1;
  }
  // Erasing once after the loop, not after each line, avoids shifting the rest of the buffer for
  // every line in a chunk.
  s->pending.erase(0, start);
  return len;
}

// A token goes into an HTTP header: CR or LF would end the header early and inject
// another, so any control character refuses the request before it is made.
std::optional<std::string> token_problem(const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  // The unsigned type matters: as signed chars, the bytes of UTF-8 text such as 0xC3 would be
  // negative, fall below 0x20 and be refused. A tab (0x09) is refused like CR and LF.
  for (unsigned char ch : *token)
    if (ch < 0x20 || ch == 0x7F)
      return std::string(
          "the daemon token holds a control character (such as CR or LF); set it again");
  return std::nullopt;
}

// Sets up the handle for one request. Returns false when curl cannot be set up at all.
bool prepare(net::CurlEasy& hd, const DaemonClient& c, const RawRequest& r,
             const std::optional<std::string>& token, std::string& url, std::string& payload,
             Sink& sink) {
  if (!hd) return false;
  CURL* h = hd.get();
  url = c.base_url + std::string(r.path);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The daemon listens on this machine: never through a proxy.
  net::set_curl_proxy(h, nullptr);
  auto connect = c.agent ? c.agent->connect_timeout : timings().daemon_connect;
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.deadline.count()));
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (token) hd.add_header("X-QB-Token: " + *token);
  if (r.method == Method::Post) {
    // curl does not copy POSTFIELDS, so the text lives in the caller's payload string, which must
    // stay unchanged until the transfer ends. A POST without a body sends an empty one.
    payload = r.body ? dump_json(*r.body) : std::string();
    hd.add_header("Content-Type: application/json");
    // An empty value removes the header curl may add by itself to larger posts, which would make
    // it wait for a "100 Continue" before sending the body.
    hd.add_header("Expect:");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
    // The explicit size keeps curl from measuring the text with strlen.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  hd.set_headers();
  return true;
}

}  // namespace

// ---- error texts ----

std::string daemon_unreachable(std::string_view base_url, std::string_view transport) {
  return fmt::format("daemon-unreachable: {} ({})", base_url, transport);
}
std::string daemon_status_error(long status, std::string_view detail) {
  return fmt::format("daemon {}: {}", status, detail);
}
std::string bad_daemon_response(std::string_view message) {
  return fmt::format("bad daemon response: {}", message);
}

// The first of the two keys that is present decides. {"error":"no model"} gives "no model", but
// {"detail":5,"error":"x"} gives the whole body, because a detail that is not a string ends the
// search. A body that is not a JSON object is returned as it is.
std::string error_detail(std::string_view body) {
  auto v = parse_json_strict(body);
  if (v && v->is_object()) {
    for (const char* key : {"detail", "error"}) {
      auto it = v->find(key);
      if (it == v->end()) continue;
      if (it->is_string()) return it->get<std::string>();
      return std::string(body);
    }
  }
  return std::string(body);
}

// ---- clients ----

DaemonToken::DaemonToken(std::optional<std::string> value) {
  // Without a value there is no state at all: get() then answers none without locking, and
  // refresh() does nothing.
  if (!value) return;
  s_ = std::make_shared<State>();
  s_->have = true;
  s_->value = std::move(value);
}

// Nothing is read here. have stays false, which makes the first get() due.
DaemonToken DaemonToken::deferred(std::function<TokenRead()> read) {
  DaemonToken t;
  t.s_ = std::make_shared<State>();
  t.s_->read = std::move(read);
  return t;
}

std::optional<std::string> DaemonToken::get() const {
  if (!s_) return std::nullopt;
  std::lock_guard lk(s_->mu);
  if (!s_->read) return s_->value;
  // The flag is cleared before the reading, not after it, so a refresh() that arrives while the
  // source is being read is kept and makes the next get() read again.
  const bool stale = s_->stale.exchange(false);
  const auto now = std::chrono::steady_clock::now();
  bool due = stale || !s_->have;
  // After a failure, not on every request: a locked keyring may take its whole time-out to
  // answer each time.
  if (due && !stale && s_->failed_at && now - *s_->failed_at < timings().daemon_token_retry)
    due = false;
  if (!due) return s_->value;
  auto got = s_->read();
  // A reading that succeeds but finds no token is a success too: it replaces an older token with
  // none and is not repeated until refresh().
  if (got) {
    s_->value = std::move(*got);
    s_->have = true;
    s_->failed_at.reset();
  } else {
    // The last good token (if any) stays in use until a reading succeeds.
    s_->have = false;
    // The clock is read again because the reading itself may have been slow; the pause counts from
    // its end, not from its start.
    s_->failed_at = std::chrono::steady_clock::now();
  }
  return s_->value;
}

// Takes no lock, so saving the settings does not wait behind a slow reading. The state is shared,
// so every copy of the token sees the flag.
void DaemonToken::refresh() const {
  if (s_ && s_->read) s_->stale.store(true);
}

DaemonClient new_daemon_client(std::string base_url, DaemonToken token) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  DaemonClient c;
  c.base_url = std::move(base_url);
  c.token = std::move(token);
  auto agent = std::make_shared<Agent>();
  agent->connect_timeout = timings().daemon_connect;
  c.agent = std::move(agent);
  c.watchers_started = std::make_shared<std::atomic<bool>>(false);
  c.log_cursor = std::make_shared<std::atomic<std::uint64_t>>(0);
  return c;
}

DaemonClient new_daemon_client_from(std::string_view base_url, DaemonToken token) {
  return new_daemon_client(std::string(base_url), std::move(token));
}

std::optional<DaemonClient> clone_daemon_client(const std::optional<DaemonClient>& c) {
  return c;  // a copy shares the agent, the flag and the cursor
}

std::string foreign_listener_text(const ForeignListener& f) {
  return fmt::format("port-in-use:{}:0:{}", f.port, f.name);
}

// One listener of this user is enough to accept the port, even beside others: with self 1000, {0,
// 1000} gives none, while {0} gives a foreign listener named after user 0. No listeners gives none
// as well.
std::optional<ForeignListener> foreign_listener_among(std::uint16_t port,
                                                      const std::vector<uid_t>& uids, uid_t self) {
  if (uids.empty()) return std::nullopt;
  for (uid_t u : uids)
    if (u == self) return std::nullopt;
  // The number stands in for the name when the lookup fails, finds no entry or needs more than the
  // buffer holds. getpwuid_r is used because getpwuid shares a static buffer between threads.
  std::string who = std::to_string(uids.front());
  passwd pw{};
  passwd* found = nullptr;
  char buf[1024];
  if (::getpwuid_r(uids.front(), &pw, buf, sizeof buf, &found) == 0 && found && pw.pw_name)
    who = pw.pw_name;
  return ForeignListener{port, fmt::format("another user's process ({})", who)};
}

std::optional<ForeignListener> foreign_listener(std::uint16_t port,
                                                const platform::ListenerTables& tables) {
  return foreign_listener_among(port, platform::loopback_listener_uids(port, tables), ::geteuid());
}

DaemonClient resolve_daemon_client_from(
    const DaemonSettings& settings, const std::function<std::uint16_t()>& port,
    const std::function<std::optional<ForeignListener>(std::uint16_t)>& foreign) {
  std::string url;
  std::optional<std::uint16_t> builtin_port;
  if (auto v = env_value("QUILLBERG_DAEMON_URL")) {
    url = *v;
  } else if (settings.url) {
    url = *settings.url;
  } else {
    // port() is called in this branch alone, as it may probe the network; a URL from the
    // environment or the settings costs no probe.
    builtin_port = port();
    url = fmt::format("http://127.0.0.1:{}", *builtin_port);
  }
  // A token from the environment replaces the settings' token whole, so the deferred reading
  // behind that one is not triggered by this client.
  auto env_token = env_value("QUILLBERG_DAEMON_TOKEN");
  DaemonToken token = env_token ? DaemonToken(std::move(env_token)) : settings.token;
  DaemonClient c = new_daemon_client(std::move(url), token);
  // Only the address this program chose itself is checked: a URL or a token the user set
  // names the daemon they mean.
  if (builtin_port) refuse_foreign_listener(c, *builtin_port, foreign);
  return c;
}

void refuse_foreign_listener(
    DaemonClient& c, std::uint16_t port,
    const std::function<std::optional<ForeignListener>(std::uint16_t)>& foreign) {
  // The token is consulted only for a foreign listener, so its keyring reading stays deferred.
  auto agent = c.agent ? std::make_shared<Agent>(*c.agent) : std::make_shared<Agent>();
  // An empty function selects the real lookup; calling it unset would throw.
  std::function<std::optional<ForeignListener>(std::uint16_t)> look = foreign;
  if (!look) look = [](std::uint16_t p) { return foreign_listener(p); };
  // Runs before each request instead of once, since the listener on the port can change while the
  // client lives. The captures are copies because the agent may outlive this call; the copied
  // token still shares its state, so a token found after a refresh lifts the refusal.
  agent->foreign = [port, look, token = c.token]() -> std::optional<ForeignListener> {
    auto f = look(port);
    if (!f || token) return std::nullopt;
    return f;
  };
  // The client gets a new agent instead of a change to the shared one, so earlier copies of the
  // client keep their own behaviour.
  c.agent = std::move(agent);
}

std::optional<DaemonClient> resolve_daemon_client(std::shared_ptr<platform::SecretStore> secrets,
                                                  const DaemonPortChoice& port,
                                                  const platform::ListenerTables& tables) {
  // The lambda holds its own reference to the secret store, because it runs at a later request,
  // when the caller's may be gone.
  DaemonSettings s{config::settings_daemon_url(), DaemonToken::deferred([secrets] {
                     return config::read_settings_daemon_token(*secrets);
                   })};
  // The port lambda may capture by reference because it is called before this function returns.
  // The listener lambda is stored in the agent and runs with later requests, so it copies tables,
  // which may be a temporary default argument.
  return resolve_daemon_client_from(
      s, [&port, &tables] { return port.get(tables); },
      [tables](std::uint16_t p) { return foreign_listener(p, tables); });
}

// With nothing configured, a default of 19000 and a legacy port of 1900: a healthy 19000 wins, a
// silent 19000 with a healthy 1900 gives 1900, and with both silent the answer is 19000, so a port
// is returned even when no daemon runs.
std::uint16_t compute_daemon_port(
    std::optional<std::uint16_t> configured, std::uint16_t default_port, std::uint16_t legacy_port,
    const std::function<std::optional<ForeignListener>(std::uint16_t)>& foreign) {
  std::uint16_t p = configured.value_or(default_port);
  if (p == legacy_port) return p;
  // Another user's daemon does not count as answering: this program will not use it, nor
  // send it even an unauthenticated health check, so its owner is asked first.
  auto probe = [&foreign](std::uint16_t port) {
    auto f = foreign ? foreign(port) : foreign_listener(port);
    // The order of the two operands keeps the promise above: a foreign listener ends the test
    // before a connection is opened. The probing client carries no token.
    return !f && daemon_health_ok(new_daemon_client(fmt::format("http://127.0.0.1:{}", port), {}));
  };
  if (probe(p)) return p;
  if (probe(legacy_port)) return legacy_port;
  return p;
}

std::uint16_t DaemonPortChoice::get(const platform::ListenerTables& tables) const {
  // Concurrent first callers wait here while the first one probes.
  std::call_once(once_, [&] {
    port_ =
        compute_daemon_port(config::settings_daemon_port(), kDefaultDaemonPort, kLegacyDaemonPort,
                            [&tables](std::uint16_t p) { return foreign_listener(p, tables); });
  });
  // Reading without a lock is sound because call_once makes the write visible to each caller that
  // returns from it. If the probe throws, the flag stays unset and the next caller tries again.
  return port_;
}

// ---- requests ----

std::expected<RawAnswer, std::string> daemon_exchange(const DaemonClient& c, const RawRequest& r) {
  net::CurlEasy hd;
  std::string url, payload;
  RawAnswer ans;
  if (c.agent && c.agent->foreign)
    if (auto f = c.agent->foreign()) return std::unexpected(foreign_listener_text(*f));
  // One reading per request: the header and its check see the same token.
  auto token = r.send_token ? c.token.get() : std::nullopt;
  if (auto bad = token_problem(token)) return std::unexpected(*bad);
  Sink sink;
  sink.body = &ans.body;
  sink.read_body = r.read_body;
  sink.h = hd.get();
  if (!prepare(hd, c, r, token, url, payload, sink))
    return std::unexpected(std::string("could not set up the HTTP client"));
  CURLcode code = curl_easy_perform(hd.get());
  long status = 0;
  curl_easy_getinfo(hd.get(), CURLINFO_RESPONSE_CODE, &status);
  // Status 0 means that no status line arrived, and only then is the exchange itself an error.
  // Once there is a status, later trouble is reported inside the answer.
  if (status == 0) {
    if (code == CURLE_OK) return std::unexpected(std::string("no status line"));
    return std::unexpected(hd.error_text(code));
  }
  ans.status = status;
  // A partial body is dropped so that nobody parses it: a 200 whose connection breaks halfway
  // gives status 200, an empty body and read_error. A stop asked for through read_body is no
  // error.
  if (code != CURLE_OK && !sink.stopped) {
    ans.read_error = hd.error_text(code);
    ans.body.clear();
  }
  return ans;
}

DaemonResult<std::string> daemon_call(const DaemonClient& c, Method method, std::string_view path,
                                      const std::optional<SortedJson>& body,
                                      std::chrono::milliseconds deadline) {
  RawRequest r;
  r.method = method;
  r.path = std::string(path);
  r.body = body;
  r.deadline = deadline;
  auto ans = daemon_exchange(c, r);
  if (!ans) {
    return std::unexpected(
        DaemonError{DaemonErrorKind::Unreachable, daemon_unreachable(c.base_url, ans.error())});
  }
  // The status is judged before read_error, so a 500 with a broken body is still a Status error,
  // with an empty detail. A 404 with {"detail":"no model"} gives "daemon 404: no model".
  if (ans->status >= 400) {
    std::string text =
        ans->read_error || !text::is_valid_utf8(ans->body) ? std::string() : std::move(ans->body);
    return std::unexpected(
        DaemonError{DaemonErrorKind::Status, daemon_status_error(ans->status, error_detail(text))});
  }
  if (ans->read_error) {
    return std::unexpected(
        DaemonError{DaemonErrorKind::BadResponse, bad_daemon_response(*ans->read_error)});
  }
  return std::move(ans->body);
}

std::expected<std::string, std::string> daemon_request(const DaemonClient& c, Method method,
                                                       std::string_view path,
                                                       const std::optional<SortedJson>& body,
                                                       std::chrono::milliseconds deadline) {
  auto text = daemon_call(c, method, path, body, deadline);
  if (!text) return std::unexpected(std::move(text.error().text));
  return std::move(*text);
}

// A status of 400 or more is not an error in the result; the caller learns of it through on_status
// alone. The callbacks run on the calling thread, which is blocked until the stream ends or a
// callback returns false.
std::expected<void, std::string> daemon_stream_lines(
    const DaemonClient& c, const RawRequest& r, const std::function<bool(long)>& on_status,
    const std::function<bool(std::string_view)>& on_line) {
  net::CurlEasy hd;
  std::string url, payload;
  if (c.agent && c.agent->foreign)
    if (auto f = c.agent->foreign()) return std::unexpected(foreign_listener_text(*f));
  auto token = r.send_token ? c.token.get() : std::nullopt;
  if (auto bad = token_problem(token)) return std::unexpected(*bad);
  std::string error_body;
  Sink sink;
  sink.body = &error_body;
  sink.on_status = &on_status;
  sink.on_line = &on_line;
  sink.h = hd.get();
  RawRequest rr = r;
  // A stream may stay open for as long as the daemon runs, so the caller's deadline is overridden;
  // the connect limit still applies.
  rr.deadline = std::chrono::milliseconds(0);
  if (!prepare(hd, c, rr, token, url, payload, sink))
    return std::unexpected(std::string("could not set up the HTTP client"));
  CURLcode code = curl_easy_perform(hd.get());
  long status = 0;
  curl_easy_getinfo(hd.get(), CURLINFO_RESPONSE_CODE, &status);
  // write_cb does not run for an answer without a body, so the status is passed on here.
  // status_seen keeps on_status from being called twice.
  if (status != 0 && !sink.status_seen) {
    sink.status_seen = true;  // an answer without a body
    if (!on_status(status)) return {};
  }
  // This must come before the check of code, because a stop by the caller also leaves curl with a
  // write error.
  if (sink.stopped) return {};
  // When the stream breaks, an unfinished line in pending is not handed out, as it may be cut off.
  if (code != CURLE_OK) return std::unexpected(hd.error_text(code));
  if (status == 0) return std::unexpected(std::string("no status line"));
  if (status < 400 && !sink.pending.empty()) on_line(sink.pending);  // last line, no line feed
  return {};
}

// ---- health and the general poster ----

bool daemon_health_ok(const DaemonClient& c) {
  RawRequest r;
  r.path = "/health";
  r.deadline = timings().daemon_health;
  r.send_token = false;
  // The transfer is dropped at the first body bytes. read_error is not looked at below, so a
  // time-out after the status line still counts as healthy.
  r.read_body = false;
  auto ans = daemon_exchange(c, r);
  return ans && ans->status < 400;
}

std::optional<std::string> daemon_health_version(const DaemonClient& c) {
  RawRequest r;
  r.path = "/health";
  r.deadline = timings().daemon_health;
  // Without this, a version query could wait for a slow keyring in the token reading of
  // daemon_exchange.
  r.send_token = false;
  auto ans = daemon_exchange(c, r);
  // Unlike the plain health check, this needs the whole body, so a broken read counts as no
  // version.
  if (!ans || ans->status >= 400 || ans->read_error) return std::nullopt;
  auto info = read_record_text<HealthInfo>(ans->body, read_health_info);
  if (!info) return std::nullopt;
  return info->version;
}

std::expected<SortedJson, std::string> post_daemon_json(const DaemonClient& c,
                                                        std::string_view path,
                                                        const SortedJson& body) {
  auto text = daemon_request(c, Method::Post, path, body, timings().daemon_request);
  if (!text) return std::unexpected(text.error());
  // An answer such as {"a":1,"a":2} is refused as a bad response instead of one of the values
  // being picked silently.
  auto v = parse_json_strict(*text, DuplicateKeys::Reject);
  if (!v) return std::unexpected(bad_daemon_response(v.error()));
  return std::move(*v);
}

}  // namespace qb::daemon
