// quillberg-http-host --listen 127.0.0.1:PORT [--token T] [--dist DIR]
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "app/run.hpp"
#include "http_face.hpp"

std::span<const qb::desktop::Asset> page_assets();

int main(int argc, char** argv) {
  qb::httphost::Options o;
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
      std::string v = value();
      auto colon = v.rfind(':');
      if (colon == std::string::npos) {
        std::fprintf(stderr, "--listen wants HOST:PORT\n");
        return 2;
      }
      o.host = v.substr(0, colon);
      o.port = std::atoi(v.c_str() + colon + 1);
    } else if (a == "--token") {
      o.token = value();
    } else if (a == "--dist") {
      o.dist = value();
    } else {
      std::fprintf(stderr,
                   "usage: quillberg-http-host --listen 127.0.0.1:PORT [--token T] [--dist DIR]\n");
      return 2;
    }
  }
  if (o.host != "127.0.0.1" && o.host != "localhost") {
    std::fprintf(stderr, "quillberg-http-host listens on loopback only\n");
    return 2;
  }
  auto face = qb::httphost::make_http_face(o);
  return qb::app::run(*face, page_assets());
}
