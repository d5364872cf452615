#pragma once
// The HTTP client of the back end's own outbound requests (hub, manifests, release listing,
// probes). It follows the proxy settings in force; the application's Network keeps one,
// rebuilt only when they change. The engine daemon has its own proxy-free client on the same
// libcurl set-up (curl_handle.hpp). Every request sets its proxy explicitly, so the proxy
// variables written for children never steer these requests.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "net/proxy.hpp"

namespace qb::net {

inline constexpr std::string_view kUserAgent = "Quillberg-Desktop";
inline constexpr std::chrono::milliseconds kConnectTimeout{15000};
inline constexpr int kMaxRedirects = 10;

enum class HttpMethod { Get, Head, Post };

struct HttpHeader {
  std::string name;
  std::string value;
  // Dropped when a redirect leaves the request's origin (scheme, host and port): a token
  // goes to its own server only, and never from https down to http.
  bool sensitive = false;
};

// Whether two URLs share scheme, host and port (a missing port is the scheme's default).
bool same_origin(std::string_view a, std::string_view b);

struct HttpResponse {
  long status = 0;
  std::string url;                                           // after redirects
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response
  std::string body;  // collected unless the request streams it
  // The proxy answered a plain (untunnelled) request itself, refusing its credentials: 407,
  // or 401 with a Proxy-Authenticate challenge. The server was never reached.
  bool proxy_refused = false;
  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

enum class HttpErrorKind {
  InvalidUrl,        // the URL cannot be used
  Resolve,           // the host name did not resolve
  Connect,           // no connection (to the host or the proxy)
  Timeout,           // the request's time-out ran out
  Proxy,             // the proxy refused or failed the tunnel
  Tls,               // handshake or certificate failure
  Aborted,           // stopped by the caller (cancel flag or a body callback)
  TooManyRedirects,  // more than kMaxRedirects
  Status,            // 400-599 where the operation treats it as failure
  Decode,            // the body is not what the caller asked for
  Other,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string text;   // the library's text (never a password)
  int curl_code = 0;  // the library's code, 0 when not a transport failure
  long status = 0;    // for Status, and the proxy's answer for a refused tunnel
  bool via_proxy = false;
  // What the library knew when it failed: the proxy's answer to CONNECT (0: none), its
  // SOCKS/proxy error code (CURLproxycode, 0: none) and whether a connection was made.
  long connect_code = 0;
  int proxy_error = 0;
  bool connected = false;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;       // Post
  std::chrono::milliseconds timeout{0};  // the whole request, redirects included; 0: none
  // Given up when fewer than 1 byte/s arrive over this window (0: never); for long bodies
  // where a whole-request time-out does not fit.
  std::chrono::milliseconds stall_window{0};
  bool follow_redirects = true;
  // Called once for the final response before any body byte; false stops the request.
  std::function<bool(const HttpResponse&)> on_head;
  // Body pieces of the final response; false stops. Without it the body is collected.
  std::function<bool(std::string_view)> on_body;
  // Checked while the request runs, also while the connection is silent; when true the
  // request ends with Aborted within kCancelPoll.
  const std::atomic<bool>* cancel = nullptr;
  // No byte for this long (waiting for the answer or inside the body) ends the request with
  // Timeout; 0: no limit. A half-open connection would otherwise hang until cancelled.
  std::chrono::milliseconds stall_timeout{0};
};

// How often a running request looks at its cancel flag and its stall clock while no data
// flows.
inline constexpr std::chrono::milliseconds kCancelPoll{20};

// A client for one ProxySettings value. Requests may run on any threads at once; each has,
// while it runs, a connection handle and a connection cache of its own (idle ones are reused
// by later requests, with their live connections); DNS answers and TLS sessions are shared.
class HttpClient {
 public:
  struct Share;    // the library's shared state and the idle sessions (in the .cpp)
  struct Session;  // one request's handles, kept between requests
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The proxy as "host:port" for messages (no credentials), or none without one.
  std::optional<std::string> proxy_name() const;

  // The settings it was built from.
  const ProxySettings& settings() const { return settings_; }
  // The proxy it sends through (client form with credentials: never log it), or none when
  // it connects directly (no proxy, or a proxy URL the library refused).
  const std::optional<std::string>& proxy_url() const { return proxy_url_; }

  // Any status is a response; only transport failures are errors.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& r) const;

 private:
  friend std::shared_ptr<const HttpClient> build_http_client(const ProxySettings& s);
  HttpClient() = default;
  ProxySettings settings_;
  std::optional<std::string> proxy_url_;
  bool plain_ = false;  // the fallback build: library defaults, no proxy
  std::unique_ptr<Share> share_;
};

// The text of a refusal of the proxy credentials (a CONNECT or a plain request answered 401
// or 407 by the proxy, or a SOCKS proxy rejecting the user).
std::string proxy_refusal_text(std::string_view proxy_name, long status);

// Never fails: a proxy URL the library refuses means direct connections; a failed build
// gives a plain client with no proxy.
std::shared_ptr<const HttpClient> build_http_client(const ProxySettings& s);

// A client for the stored settings in force, built afresh at every call: for tests only. The
// application's requests go through Network::client, which keeps one, and every call site
// is handed it.
std::shared_ptr<const HttpClient> http_client_in_force();

// GET, status 400-599 an error, the body one JSON document (trailing white space allowed).
// Errors are the library's text. The blocking form is the same call: run it on a thread
// that may block (a task or a plain thread).
// A failed JSON fetch: the text, and the transport error when no answer of the server came
// (a refusal by the proxy counts as one), for callers that say which side failed.
struct FetchError {
  std::string text;
  std::optional<HttpError> transport;
};
std::expected<SortedJson, FetchError> http_fetch_json(const HttpClient& client,
                                                      const std::string& url,
                                                      const std::optional<std::string>& accept,
                                                      std::chrono::milliseconds timeout);
std::expected<SortedJson, std::string> http_get_json(const HttpClient& client,
                                                     const std::string& url,
                                                     const std::optional<std::string>& accept,
                                                     std::chrono::milliseconds timeout);
std::expected<SortedJson, std::string> http_get_blocking(const HttpClient& client,
                                                         const std::string& url,
                                                         const std::optional<std::string>& accept,
                                                         std::chrono::milliseconds timeout);

// The outcome of a HEAD that got a response.
struct HeadAnswer {
  HeadAnswer(long s, bool refused = false) : status(s), proxy_refused(refused) {}
  long status = 0;
  bool proxy_refused = false;  // as HttpResponse::proxy_refused
};
// A HEAD request: the status of whatever response arrives, or the transport error.
std::expected<HeadAnswer, HttpError> http_head(const HttpClient& client, const std::string& url,
                                               std::chrono::milliseconds timeout);
// The same, the status alone.
std::expected<long, HttpError> http_head_status(const HttpClient& client, const std::string& url,
                                                std::chrono::milliseconds timeout);

}  // namespace qb::net
