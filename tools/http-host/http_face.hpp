#pragma once
// The headless face: the real back end behind a loopback HTTP server, for browser tests
// and scripts. POST /api/cmd/<name>, GET /api/events (server-sent events), the page's files.
#include <filesystem>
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
};

std::unique_ptr<desktop::Face> make_http_face(Options opts);

}  // namespace qb::httphost
