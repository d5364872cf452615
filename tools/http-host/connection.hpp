#pragma once
// The host's connection plumbing: one thread per connection up to a cap, a deadline for a
// request's whole head, idle keep-alive connections closed on time and on a stop, and a cap on
// the connections that have not yet shown the token.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "common/timings.hpp"

namespace qb::httphost {

using Clock = std::chrono::steady_clock;

// The connection a server thread is serving: the request handlers run on that thread, so
// they reach it without the library's help.
struct Connection {
  int fd = -1;
  bool head_armed = true;  // the request's head is still arriving
  Clock::time_point head_deadline;
  bool close_after = false;    // a refused request: its body is never read, so no keep-alive
  bool may_have_body = false;  // the refused request announced or may carry a body
  bool pending = false;        // in the list of connections that have not shown the token
  std::uint64_t accepted = 0;  // its place in the order the listener took connections in
  std::list<Connection*>::iterator pending_at;
};

// The connection of the calling server thread; null on any other thread.
Connection* current_connection();

// True once the peer has closed or reset its end.
bool peer_gone(int fd);

// The methods the library reads a body for.
bool takes_body(const std::string& method);

// Sets `body` as the answer, sent as it is. Left to the library, every text or JSON answer to
// a browser is compressed again at the slowest quality (milliseconds of CPU for a few bytes,
// on every poll of every page), though it only crosses loopback.
void set_plain_content(httplib::Response& res, std::string body, const std::string& mime);
void set_plain_content(httplib::Response& res, std::shared_ptr<const std::string> body,
                       const std::string& mime);

// A refused request: said plainly, and the connection closed after it.
httplib::Server::HandlerResponse refuse(httplib::Response& res, int status, const std::string& why);

// Connections that have not yet sent a request with the token, oldest first. Past the cap the
// oldest is shut down, so sockets that never get to the token cannot take all the threads.
// Age is the order of acceptance, not of the threads' start: on a busy machine a thread taken
// early may run late, and it must not push out a newer caller that is sending its token.
class PendingConnections {
 public:
  explicit PendingConnections(std::size_t cap) : cap_(cap) {}
  void enter(Connection& c);
  void leave(Connection& c);

 private:
  std::mutex mu_;
  std::list<Connection*> list_;
  std::size_t cap_;
};

// The library's server with this host's connection handling: no Nagle delay, a real listen
// backlog, the head deadline above, and a stop that reaches idle keep-alive connections.
class HostServer : public httplib::Server {
 public:
  HostServer(const Timings& t, const std::atomic<bool>& stopping, int max_unauthenticated,
             std::size_t max_body);
  bool widen_backlog();
  // The connection's request carried the token.
  void authenticated(Connection& c) { pending_.leave(c); }

 private:
  bool process_and_close_socket(socket_t sock) override;

  const Millis head_;
  const Millis idle_;
  const std::atomic<bool>& stopping_;
  PendingConnections pending_;
};

}  // namespace qb::httphost
