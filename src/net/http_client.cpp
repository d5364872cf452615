#include "net/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <mutex>

#include "common/text.hpp"
#include "net/curl_handle.hpp"
#include "net/discovery.hpp"

namespace qb::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kStreamBuffer = 256 * 1024;

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// The library accepts any text as a proxy option and fails late; check it up front.
bool library_accepts_proxy(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  const bool ok =
      curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  curl_url_cleanup(u);
  return ok;
}

// "scheme://host:port" with the scheme's default port filled in and host and scheme in lower
// case; none when the URL cannot be parsed.
std::optional<std::string> url_origin(std::string_view url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = text::ascii_lower(fmt::format("{}://{}:{}", scheme, host, port));
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

bool url_is_plain_http(std::string_view url) {
  return text::ascii_lower(url.substr(0, 7)) == "http://";
}

HttpErrorKind kind_of(CURLcode c) {
  switch (c) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpErrorKind::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
      return HttpErrorKind::Resolve;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return HttpErrorKind::Proxy;
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return HttpErrorKind::Tls;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
      return HttpErrorKind::Aborted;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpErrorKind::TooManyRedirects;
    default:
      return HttpErrorKind::Other;
  }
}

// One exchange's state, reached from the library's callbacks.
struct Exchange {
  CURL* h = nullptr;
  const HttpRequest* req = nullptr;
  bool following = false;  // this hop's response may be a redirect to follow
  HttpResponse resp;
  bool head_sent = false;
  bool redirecting = false;
  bool stopped = false;  // a callback asked to stop
  bool stalled = false;  // no byte within the request's stall time-out
  Clock::time_point last_byte = Clock::now();
  // Body bytes not yet handed to on_body: the library hands over at most 16 KiB a call,
  // whatever its read was, and each piece would cost the caller a write and more.
  std::string* pending = nullptr;

  bool is_redirect() const {
    return following && resp.status >= 300 && resp.status < 400 && resp.header("location");
  }
  // Before the first body byte (or at the end for an empty body).
  bool deliver_head() {
    if (head_sent) return true;
    head_sent = true;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    redirecting = is_redirect();
    if (redirecting || !req->on_head) return true;
    if (!req->on_head(resp)) {
      stopped = true;
      return false;
    }
    return true;
  }
  // Hands the pending bytes to on_body; false when it asked to stop.
  bool flush() {
    if (pending == nullptr || pending->empty()) return !stopped;
    const bool more = !stopped && req->on_body(*pending);
    pending->clear();
    if (!more) stopped = true;
    return more;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  x->last_byte = Clock::now();
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (a proxy's CONNECT answer, 100 Continue, or the real one).
    x->resp.headers.clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  x->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  const std::size_t len = size * n;
  x->last_byte = Clock::now();
  if (!x->deliver_head()) return 0;
  if (x->redirecting) return len;  // a redirect's body is not the answer
  if (x->req->on_body) {
    // Pieces of one read are gathered and handed over together once the library returns
    // (or the buffer is full), so a slow link still delivers as the bytes come.
    if (x->pending != nullptr && len <= x->pending->capacity()) {
      if (x->pending->size() + len > x->pending->capacity() && !x->flush()) return 0;
      x->pending->append(data, len);
      return len;
    }
    if (!x->flush()) return 0;
    if (!x->req->on_body(std::string_view(data, len))) {
      x->stopped = true;
      return 0;
    }
    return len;
  }
  x->resp.body.append(data, len);
  return len;
}

int on_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(p);
  if (x->req->cancel && x->req->cancel->load(std::memory_order_relaxed)) {
    x->stopped = true;
    return 1;
  }
  return 0;
}

bool cancel_set(const HttpRequest& r) {
  return r.cancel && r.cancel->load(std::memory_order_relaxed);
}

// Runs one prepared handle to its end on the multi handle of this request's session, waking every
// kCancelPoll so that a cancel or a stall is seen even while the connection is silent (the
// library's progress callback alone fires far less often then).
CURLcode run_transfer(CURL* h, Exchange& x, const HttpRequest& r, CURLM* m) {
  if (m == nullptr || curl_multi_add_handle(m, h) != CURLM_OK) {
    const CURLcode c = curl_easy_perform(h);
    return x.flush() ? c : CURLE_WRITE_ERROR;
  }
  CURLcode result = CURLE_OK;
  while (true) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    // What this round read goes to the caller before the next wait, also when the
    // transfer failed after it: those bytes arrived whole.
    if (!x.flush()) {
      result = CURLE_WRITE_ERROR;
      break;
    }
    bool done = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if (cancel_set(r)) {
      x.stopped = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (r.stall_timeout.count() > 0 && Clock::now() - x.last_byte >= r.stall_timeout) {
      x.stalled = true;
      result = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    if (curl_multi_poll(m, nullptr, 0, static_cast<int>(kCancelPoll.count()), nullptr) !=
        CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  // The connection stays in m's cache for the next request that takes m.
  curl_multi_remove_handle(m, h);
  return result;
}

}  // namespace

// DNS answers and TLS sessions are shared by every request, under the share's locks. Live
// connections are not: the library's shared connection cache is unsafe between threads
// (requests on many threads at once freed a connection twice). Each running request takes
// a session, a multi handle (and with it a connection cache) and an easy handle, that no
// other thread holds meanwhile; idle ones are kept so the next request, on any thread,
// reuses their connections, and every hop reuses the easy handle with its receive buffer.
struct HttpClient::Session {
  CURLM* m = nullptr;
  CurlEasy e;
  std::string pending;  // a streamed body's bytes on their way to the caller
  Session() : m(curl_multi_init()) { pending.reserve(kStreamBuffer); }
  ~Session() {
    if (m) curl_multi_cleanup(m);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

struct HttpClient::Share {
  CURLSH* sh = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex sessions_mu;
  std::vector<std::unique_ptr<Session>> idle;

  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<Share*>(p)->locks[static_cast<std::size_t>(d)].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* p) {
    static_cast<Share*>(p)->locks[static_cast<std::size_t>(d)].unlock();
  }
  // The most recently used first: its connections are the likeliest still open. Its easy
  // handle is null when the library could not make one.
  std::unique_ptr<Session> take() {
    {
      std::lock_guard lk(sessions_mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    return std::make_unique<Session>();
  }
  void give_back(std::unique_ptr<Session> s) {
    if (!s || !s->e) return;
    std::lock_guard lk(sessions_mu);
    if (idle.size() < kIdleSessions) idle.push_back(std::move(s));
    // else it is freed here, its connections closed
  }
  ~Share() {
    // No request runs any more: each holds the client while it runs.
    idle.clear();
    if (sh) curl_share_cleanup(sh);
  }

  static constexpr std::size_t kIdleSessions = 16;
};

namespace {
// A session held for the length of one request.
class SessionLease {
 public:
  explicit SessionLease(HttpClient::Share& s) : share_(s), s_(s.take()) {}
  ~SessionLease() { share_.give_back(std::move(s_)); }
  SessionLease(const SessionLease&) = delete;
  SessionLease& operator=(const SessionLease&) = delete;
  HttpClient::Session& operator*() const { return *s_; }

 private:
  HttpClient::Share& share_;
  std::unique_ptr<HttpClient::Session> s_;
};
}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ieq(k, name)) return v;
  }
  return std::nullopt;
}

HttpClient::~HttpClient() = default;

std::optional<std::string> HttpClient::proxy_name() const {
  if (!settings_.proxy) return std::nullopt;
  std::string_view u = settings_.proxy->url;
  if (auto at = u.find("://"); at != std::string_view::npos) u.remove_prefix(at + 3);
  return std::string(u);
}

std::string proxy_refusal_text(std::string_view proxy_name, long status) {
  if (status == 0) {
    return fmt::format(
        "proxy {} refused the credentials; check the proxy user name and password in Settings",
        proxy_name);
  }
  return fmt::format(
      "proxy {} refused the credentials (HTTP {}); check the proxy user name and password in "
      "Settings",
      proxy_name, status);
}

std::shared_ptr<const HttpClient> build_http_client(const ProxySettings& s) {
  curl_global_setup();
  std::shared_ptr<HttpClient> c(new HttpClient());
  c->settings_ = s;
  c->share_ = std::make_unique<HttpClient::Share>();
  HttpClient::Share& share = *c->share_;
  share.sh = curl_share_init();
  bool ok = share.sh != nullptr;
  if (ok) {
    ok = curl_share_setopt(share.sh, CURLSHOPT_LOCKFUNC, &HttpClient::Share::lock) == CURLSHE_OK &&
         curl_share_setopt(share.sh, CURLSHOPT_UNLOCKFUNC, &HttpClient::Share::unlock) ==
             CURLSHE_OK &&
         curl_share_setopt(share.sh, CURLSHOPT_USERDATA, &share) == CURLSHE_OK &&
         curl_share_setopt(share.sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
         curl_share_setopt(share.sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  }
  if (!ok) {
    // Fallback: the library's defaults and no proxy at all.
    c->plain_ = true;
    return c;
  }
  if (s.proxy) {
    std::string url = proxy_url_for_client(*s.proxy);
    if (library_accepts_proxy(url)) c->proxy_url_ = std::move(url);
  }
  return c;
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& r) const {
  const auto start = Clock::now();
  std::string url = r.url;
  HttpMethod method = r.method;
  std::optional<std::string> body = r.body;
  std::vector<HttpHeader> headers = r.headers;
  // Every hop of this request on the same session: a redirect to a host it reached before
  // reuses the connection.
  const SessionLease session(*share_);
  CurlEasy& e = (*session).e;
  if (!e) return std::unexpected(HttpError{HttpErrorKind::Other, "out of memory"});
  CURL* h = e.get();

  for (int hop = 0;; ++hop) {
    // Nothing of the last hop or request carries over (method, body, headers, time-outs).
    e.reset();
    Exchange x;
    x.h = h;
    x.req = &r;
    x.following = r.follow_redirects;
    if (r.on_body) {
      (*session).pending.clear();
      x.pending = &(*session).pending;
    }

    // The decision is ours, per hop, by the bypass rules; the library never reads the
    // environment because both options are always set.
    const bool proxied = proxy_url_ && !plain_ && proxy_for_url(settings_, url).has_value();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    set_curl_proxy(h, proxied ? proxy_url_->c_str() : nullptr);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!plain_) {
      curl_easy_setopt(h, CURLOPT_SHARE, share_->sh);
      curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
    }
    if (r.timeout.count() > 0) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(r.timeout - (Clock::now() - start));
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
    }
    if (r.stall_window.count() > 0) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                       std::max<long>(1, static_cast<long>(r.stall_window.count() / 1000)));
    }
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    // Streamed bodies are large (model files): bigger reads mean fewer wake-ups, system calls
    // and callbacks per byte than the library's 16 KiB.
    if (r.on_body) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kStreamBuffer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
    switch (method) {
      case HttpMethod::Get:
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        break;
      case HttpMethod::Head:
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        break;
      case HttpMethod::Post:
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->c_str() : "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body ? body->size() : 0));
        e.add_header("Expect:");
        break;
    }
    for (const auto& hd : headers) e.add_header(hd.name + ": " + hd.value);
    e.set_headers();

    const CURLcode code = run_transfer(h, x, r, (*session).m);
    if (code != CURLE_OK) {
      HttpError err;
      err.kind = x.stopped ? HttpErrorKind::Aborted : kind_of(code);
      err.curl_code = static_cast<int>(code);
      err.via_proxy = proxied;
      err.text = x.stalled ? fmt::format("no data received for {} ms", r.stall_timeout.count())
                           : e.error_text(code);
      long connect_code = 0;
      curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
      err.connect_code = connect_code;
      long proxy_error = 0;
      curl_easy_getinfo(h, CURLINFO_PROXY_ERROR, &proxy_error);
      err.proxy_error = static_cast<int>(proxy_error);
      curl_off_t connect_us = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_us);
      err.connected = connect_us > 0;
      if (proxied && connect_code >= 300 && !x.stopped) {
        err.kind = HttpErrorKind::Proxy;
        err.status = connect_code;
      }
      if (proxied && !x.stopped && !x.stalled) {
        // Say which side failed: the user fixes a proxy and a server in different places.
        const std::string name = proxy_name().value_or("");
        const bool refused = connect_code == 401 || connect_code == 407 ||
                             proxy_error == CURLPX_USER_REJECTED || proxy_error == CURLPX_NO_AUTH;
        const bool proxy_side =
            (connect_code != 0 && (connect_code < 200 || connect_code >= 300)) ||
            code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_PROXY ||
            code == CURLE_PROXY || (code == CURLE_OPERATION_TIMEDOUT && !err.connected);
        if (refused) {
          err.kind = HttpErrorKind::Proxy;
          err.text = proxy_refusal_text(name, connect_code);
        } else if (proxy_side) {
          err.text = fmt::format("proxy {}: {}", name, err.text);
        }
      }
      return std::unexpected(std::move(err));
    }
    if (!x.deliver_head()) {
      return std::unexpected(
          HttpError{HttpErrorKind::Aborted, "stopped by the caller", 0, 0, proxied});
    }
    char* eff = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
    x.resp.url = eff ? eff : url;
    // An http:// URL through an HTTP proxy is answered by the proxy itself; what comes
    // through a tunnel (https, SOCKS) is the server's. An origin's 401 asks with
    // WWW-Authenticate, a proxy's with Proxy-Authenticate.
    if (proxied && url_is_plain_http(url) && !proxy_url_->starts_with("socks")) {
      const long st = x.resp.status;
      x.resp.proxy_refused =
          st == 407 || (st == 401 && x.resp.header("proxy-authenticate").has_value());
    }
    if (!x.redirecting) return std::move(x.resp);

    char* next = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) return std::move(x.resp);
    if (hop + 1 > kMaxRedirects) {
      return std::unexpected(
          HttpError{HttpErrorKind::TooManyRedirects,
                    fmt::format("Maximum ({}) redirects followed", kMaxRedirects),
                    static_cast<int>(CURLE_TOO_MANY_REDIRECTS), 0, proxied});
    }
    std::string next_url = next;
    if (!next_url.starts_with("http://") && !next_url.starts_with("https://")) {
      return std::unexpected(HttpError{HttpErrorKind::InvalidUrl,
                                       "redirect to a scheme other than http or https",
                                       static_cast<int>(CURLE_UNSUPPORTED_PROTOCOL), 0, proxied});
    }
    // 303 always, and 301/302 after a POST, continue as GET (HEAD stays HEAD).
    const long st = x.resp.status;
    if (method == HttpMethod::Post && (st == 301 || st == 302 || st == 303)) {
      method = HttpMethod::Get;
      body.reset();
    } else if (st == 303 && method != HttpMethod::Head) {
      method = HttpMethod::Get;
    }
    if (!same_origin(next_url, r.url)) {
      std::erase_if(headers, [](const HttpHeader& hd) { return hd.sensitive; });
    }
    url = std::move(next_url);
  }
}

bool same_origin(std::string_view a, std::string_view b) {
  const auto oa = url_origin(a);
  return oa && oa == url_origin(b);
}

std::shared_ptr<const HttpClient> http_client_in_force() {
  return build_http_client(resolve_proxy_settings());
}

std::expected<SortedJson, FetchError> http_fetch_json(const HttpClient& client,
                                                      const std::string& url,
                                                      const std::optional<std::string>& accept,
                                                      std::chrono::milliseconds timeout) {
  HttpRequest r;
  r.url = url;
  r.timeout = timeout;
  if (accept) r.headers.push_back({"Accept", *accept});
  auto resp = client.send(r);
  if (!resp) return std::unexpected(FetchError{resp.error().text, resp.error()});
  if (resp->proxy_refused) {
    HttpError e;
    e.kind = HttpErrorKind::Proxy;
    e.text = proxy_refusal_text(client.proxy_name().value_or(""), resp->status);
    e.status = resp->status;
    e.connect_code = resp->status;
    e.via_proxy = true;
    e.connected = true;
    return std::unexpected(FetchError{e.text, e});
  }
  if (resp->status >= 400 && resp->status <= 599) {
    return std::unexpected(FetchError{
        fmt::format("HTTP status {} for url ({})", resp->status, redact_url(resp->url)), {}});
  }
  auto doc = parse_json_strict(resp->body);
  if (!doc) return std::unexpected(FetchError{"error decoding response body: " + doc.error(), {}});
  return std::move(*doc);
}

std::expected<SortedJson, std::string> http_get_json(const HttpClient& client,
                                                     const std::string& url,
                                                     const std::optional<std::string>& accept,
                                                     std::chrono::milliseconds timeout) {
  auto got = http_fetch_json(client, url, accept, timeout);
  if (!got) return std::unexpected(std::move(got.error().text));
  return std::move(*got);
}

std::expected<SortedJson, std::string> http_get_blocking(const HttpClient& client,
                                                         const std::string& url,
                                                         const std::optional<std::string>& accept,
                                                         std::chrono::milliseconds timeout) {
  return http_get_json(client, url, accept, timeout);
}

std::expected<HeadAnswer, HttpError> http_head(const HttpClient& client, const std::string& url,
                                               std::chrono::milliseconds timeout) {
  HttpRequest r;
  r.method = HttpMethod::Head;
  r.url = url;
  r.timeout = timeout;
  auto resp = client.send(r);
  if (!resp) return std::unexpected(std::move(resp.error()));
  return HeadAnswer(resp->status, resp->proxy_refused);
}

std::expected<long, HttpError> http_head_status(const HttpClient& client, const std::string& url,
                                                std::chrono::milliseconds timeout) {
  auto got = http_head(client, url, timeout);
  if (!got) return std::unexpected(std::move(got.error()));
  return got->status;
}

}  // namespace qb::net
