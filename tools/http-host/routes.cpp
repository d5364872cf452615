#include "routes.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <regex>
#include <tuple>

#include "desktop/bridge.hpp"

namespace qb::httphost {
namespace {

// The page names its call here so that the call's channel messages, which travel on the
// event stream as "qb-channel" events, can be told apart.
constexpr const char* kCallHeader = "X-Quillberg-Call";
constexpr std::string_view kChannelEvent = "qb-channel";

// A rejected call's status: the caller's fault, a refusal and a missing thing each have their
// own, so a client (or a probe) can tell them from a fault of ours.
int status_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
      return 404;
    case ErrorKind::InvalidArgs:
      return 400;
    case ErrorKind::Forbidden:
      return 403;
    default:
      return 500;
  }
}

constexpr const char* kCommandPattern = R"(/api/cmd/([A-Za-z0-9_:|\-]+))";
const std::regex kCommandPath(kCommandPattern);

}  // namespace

// The header alone: a cookie would reach every other server on the loopback address, and a
// token in the address would stay in the history.
bool Routes::authorised(const httplib::Request& req) const {
  return !opts_.token.empty() &&
         desktop::same_secret(req.get_header_value(std::string(desktop::kTokenHeader)),
                              opts_.token);
}

// Refuses requests a foreign web page could make the browser send (DNS rebinding, CSRF).
bool Routes::same_origin(const httplib::Request& req) const {
  const std::string port = std::to_string(port_);
  const std::string host = req.get_header_value("Host");
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) return false;
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port) return false;
  }
  return true;
}

void Routes::install(HostServer& server) {
  page_.load(opts_.dist);
  server.set_pre_routing_handler(
      [this, &server](const httplib::Request& req, httplib::Response& res) {
        // The address may still carry ?token=: never pass it on to another site.
        res.set_header("Referrer-Policy", "no-referrer");
        Connection* conn = current_connection();
        if (conn) {
          conn->may_have_body = takes_body(req.method) || req.has_header("Content-Length") ||
                                req.has_header("Transfer-Encoding");
        }
        if (!same_origin(req)) return refuse(res, 403, "forbidden");
        // The page's files are no secret; everything under /api/ needs the token.
        if (req.path.rfind("/api/", 0) == 0) {
          if (!authorised(req)) return refuse(res, 401, "a token is required");
          if (conn) server.authenticated(*conn);
        }
        if (req.has_header("Content-Length") &&
            std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) >
                opts_.max_body) {
          return refuse(res, 413, fmt::format("request body larger than {} bytes", opts_.max_body));
        }
        // Only commands take a body, and only they count it against the limit as it arrives
        // (chunked, or up to the end of the connection); elsewhere the library would read any
        // length into memory.
        if (takes_body(req.method) && !std::regex_match(req.path, kCommandPath)) {
          return refuse(res, 404, "not found");
        }
        if (conn) conn->head_armed = false;
        return httplib::Server::HandlerResponse::Unhandled;
      });

  server.Post(kCommandPattern,
              [this](const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& read) { command(req, res, read); });
  server.Get("/api/events",
             [this](const httplib::Request&, httplib::Response& res) { events(res); });
  server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    page_.serve(spec_.core->context, req, res);
  });
}

void Routes::command(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& read) {
  // Counted as it arrives, whatever the framing: past the limit the rest is never read.
  std::string body;
  bool too_large = false;
  const bool whole = read([&](const char* data, std::size_t n) {
    if (n > opts_.max_body - body.size()) {
      too_large = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (too_large) {
    refuse(res, 413, fmt::format("request body larger than {} bytes", opts_.max_body));
    return;
  }
  if (!whole) {
    refuse(res, 400, "the request body did not arrive whole");
    return;
  }
  desktop::CommandMessage msg;
  msg.name = req.matches[1];
  msg.window = "main";
  Json args = Json::object();
  if (!body.empty()) {
    // The same decoding as the desktop bridge, so a repeated key is answered the same.
    auto decoded = desktop::decode_call_json(body);
    if (!decoded) {
      res.status = 400;
      set_plain_content(res, dump_json(Json{{"error", "invalid JSON body: " + decoded.error()}}),
                        "application/json");
      return;
    }
    args = std::move(decoded->value);
    msg.duplicate_key = std::move(decoded->duplicate_key);
  }
  msg.payload = std::move(args);
  auto done = std::make_shared<std::promise<std::tuple<bool, Json, ErrorKind>>>();
  auto fut = done->get_future();
  msg.responder =
      desktop::Responder(desktop::Responder::KindSink([done](bool ok, Json v, ErrorKind kind) {
        done->set_value({ok, std::move(v), kind});
      }));
  std::string call = req.get_header_value(kCallHeader);
  if (call.empty()) call = "host-" + std::to_string(next_call_++);
  msg.channels = [this, call](std::uint64_t id) {
    return desktop::Channel(id, [this, call](std::uint64_t ch, std::uint64_t seq, Json v) {
      Json m = Json::object();
      m["call"] = call;
      m["ch"] = ch;
      m["seq"] = seq;
      m["v"] = std::move(v);
      streams_.deliver(kChannelEvent, m);
    });
  };
  desktop::route_call(spec_, msg);
  auto [ok, value, kind] = fut.get();
  if (ok) {
    set_plain_content(res, dump_json(value), "application/json");
  } else {
    res.status = status_for(kind);
    set_plain_content(res, dump_json(Json{{"error", value}}), "application/json");
  }
}

void Routes::events(httplib::Response& res) {
  // Streams hold a thread each: past the cap they are refused, not queued.
  auto stream = streams_.open();
  if (!stream) {
    refuse(res, 429,
           fmt::format("too many event streams: at most {} per token", opts_.max_event_streams));
    return;
  }
  res.set_header("Cache-Control", "no-cache");
  Connection* conn = current_connection();
  const int fd = conn ? conn->fd : -1;
  res.set_chunked_content_provider(
      "text/event-stream",
      [stream, fd](size_t, httplib::DataSink& sink) {
        std::unique_lock lk(stream->mu);
        if (stream->closed) return false;
        // Short waits, so a client that has gone is noticed within a second.
        auto ping_at = Clock::now() + std::chrono::seconds(15);
        while (stream->frames.empty() && !stream->closed && Clock::now() < ping_at) {
          stream->cv.wait_for(lk, std::chrono::milliseconds(500));
          if (fd >= 0 && peer_gone(fd)) return false;
        }
        if (stream->closed) return false;
        if (stream->frames.empty()) {
          lk.unlock();
          return sink.write(": keep-alive\n\n", 14);
        }
        std::string out;
        while (!stream->frames.empty()) {
          out += stream->frames.front();
          stream->frames.pop_front();
        }
        lk.unlock();
        return sink.write(out.data(), out.size());
      },
      [this, stream](bool) { streams_.close(stream); });
}

}  // namespace qb::httphost
