// quillberg-http-host --listen 127.0.0.1:PORT [--token T | --token-file F] [--dist DIR]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "app/run.hpp"
#include "http_face.hpp"
#include "platform/env.hpp"

std::span<const qb::desktop::Asset> page_assets();

namespace {

void usage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: quillberg-http-host --listen 127.0.0.1:PORT [--token T | --token-file F] [--dist "
      "DIR] [--resources DIR]\n"
      "\n"
      "Serves the page and the back end's commands on a loopback address.\n"
      "  --listen HOST:PORT  127.0.0.1 or localhost; PORT 0-65535, 0 picks a free one\n"
      "  --token-file F      the access token: the first line of F, a file of yours of mode 0600\n"
      "  --token T           the access token; other users can read it in the process list,\n"
      "                      so prefer --token-file or QUILLBERG_HOST_TOKEN\n"
      "  --dist DIR          serve the page from DIR instead of the built-in one\n"
      "  --resources DIR     take engine/install.sh from DIR instead of beside the program\n"
      "Without any of them the token comes from QUILLBERG_HOST_TOKEN, else a new one is made\n"
      "and printed once, in the page's address, on standard output. Callers send it in the\n"
      "header X-Quillberg-Token (the page takes it from ?token= in its address); no cookie.\n"
      "Limits: request bodies above %zu MiB are refused with 413 before they are read (one\n"
      "without a length as soon as it passes the limit); at most %d open event streams\n"
      "(GET /api/events) per token, more get 429; at most %d connections that have not yet\n"
      "sent the token, past it the oldest of them is closed.\n",
      qb::httphost::kMaxBodyBytes >> 20, qb::httphost::kMaxEventStreams,
      qb::httphost::kMaxUnauthenticated);
}

// A test build reads the listener tables from QB_HOST_TEST_PROC_NET/{tcp,tcp6} when set, so a
// browser test can stand another user's daemon on a port. Never in a build that ships: there
// it would let an environment variable make a foreign listener look like this user's.
qb::platform::ListenerTables listener_tables() {
  qb::platform::ListenerTables tables;
#ifdef QB_HOST_TEST_SEAMS
  if (auto dir = qb::platform::env_get("QB_HOST_TEST_PROC_NET"); dir && !dir->empty()) {
    tables.tcp = std::filesystem::path(*dir) / "tcp";
    tables.tcp6 = std::filesystem::path(*dir) / "tcp6";
  }
#endif
  return tables;
}

}  // namespace

int main(int argc, char** argv) {
  qb::httphost::Options o;
  std::optional<std::string> token_flag;
  std::optional<std::filesystem::path> token_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen") {
      auto l = qb::httphost::parse_listen(value());
      if (!l) {
        std::fprintf(stderr, "%s\n", l.error().c_str());
        return 2;
      }
      o.host = l->first;
      o.port = l->second;
    } else if (a == "--token") {
      token_flag = value();
    } else if (a == "--token-file") {
      token_file = value();
    } else if (a == "--dist") {
      o.dist = value();
    } else if (a == "--resources") {
      o.resources = value();
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else {
      usage(stderr);
      return 2;
    }
  }
  if (o.host != "127.0.0.1" && o.host != "localhost") {
    std::fprintf(stderr, "quillberg-http-host listens on loopback only\n");
    return 2;
  }
  if (token_flag && token_file) {
    std::fprintf(stderr, "give --token or --token-file, not both\n");
    return 2;
  }
  auto token = qb::httphost::choose_token(token_flag, token_file,
                                          qb::platform::env_get("QUILLBERG_HOST_TOKEN"));
  if (!token) {
    const std::string why = token.error();
    std::fprintf(stderr, "%s\n", why.c_str());
    return 2;
  }
  o.token = std::move(token->token);
  o.print_token = token->generated;
  // Background work (an install, a download, the daemon's launch) may still report through the
  // face while the process exits: it lives as long as the process.
  static auto* const face = qb::httphost::make_http_face(o).release();
  return qb::app::run(*face, page_assets(), listener_tables());
}
