#pragma once
// The headless face: the real back end behind a loopback HTTP server, for browser tests
// and scripts. POST /api/cmd/<name>, GET /api/events (server-sent events), the page's files.
#include <memory>

#include "desktop/face.hpp"
#include "options.hpp"

namespace qb::httphost {

// The face, with stop() for tests that run it on a thread of their own.
class HttpFaceHandle : public desktop::Face {
 public:
  virtual void stop() = 0;
};

std::unique_ptr<HttpFaceHandle> make_http_face(Options opts);

}  // namespace qb::httphost
