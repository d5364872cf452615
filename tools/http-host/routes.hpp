#pragma once
// The host's routes behind one gate (same origin, the token, the body limit):
// POST /api/cmd/<name> into the back end's router, GET /api/events as server-sent events, and
// the page's files.
#include <atomic>
#include <cstdint>

#include "connection.hpp"
#include "desktop/builder.hpp"
#include "options.hpp"
#include "page_files.hpp"
#include "ports.hpp"

namespace qb::httphost {

class Routes {
 public:
  // All three outlive the routes; spec is read at each call, once the face runs it.
  Routes(const Options& opts, desktop::AppSpec& spec, EventStreams& streams)
      : opts_(opts), spec_(spec), streams_(streams) {}
  // Lists the page folder and puts the gate and the routes on the server.
  void install(HostServer& server);
  // The bound port, which same-origin requests name; set before the server serves.
  void set_port(int port) { port_ = port; }
  void set_saved_theme(std::string theme) { page_.set_saved_theme(std::move(theme)); }

 private:
  bool authorised(const httplib::Request& req) const;
  bool same_origin(const httplib::Request& req) const;
  void command(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader& read);
  void events(httplib::Response& res);

  const Options& opts_;
  desktop::AppSpec& spec_;
  EventStreams& streams_;
  PageFiles page_;
  int port_ = 0;
  std::atomic<std::uint64_t> next_call_{1};
};

}  // namespace qb::httphost
