#pragma once
// The headless face: the real back end behind a loopback HTTP server, for browser tests
// and scripts. POST /api/cmd/<name>, GET /api/events (server-sent events), the page's files.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/face.hpp"

namespace qb::httphost {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port
  std::string token;
  std::optional<std::filesystem::path> dist;  // page folder; else the embedded page
  // Told the bound port once the server listens (else it is printed on standard output).
  std::function<void(int port)> on_listening;
};

// The face, with stop() for tests that run it on a thread of their own.
class HttpFaceHandle : public desktop::Face {
 public:
  virtual void stop() = 0;
};

std::unique_ptr<HttpFaceHandle> make_http_face(Options opts);

}  // namespace qb::httphost
