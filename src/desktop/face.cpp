/*
 * Carries a face from its spec to its loop, stopping at the first step that fails, and holds the
 * two ways the process ends early.
 */
#include "desktop/face.hpp"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace qb::desktop {

void print_error(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  // A null stream flushes every open output stream; _exit in fatal would drop what is still
  // buffered.
  std::fflush(nullptr);
}

void fatal(const std::string& msg) {
  print_error(msg);
  ::_exit(1);
}

Face::Face() {
  char buf[PATH_MAX];
  exe_ = ::realpath("/proc/self/exe", buf) ? buf : "/proc/self/exe";
}

int Face::run(AppSpec spec) {
  spec_ = std::move(spec);
  if (auto s = prepare(); !s) return start_failed(s.error());
  if (auto s = start(); !s) return start_failed(s.error());
  return loop();
}

Status Face::start() {
  // Set before the plug-ins' init, which receives a handle to the same core.
  spec_.core->host = this;
  spec_.core->resource_dir = resource_dir();
  const AppHandle app = spec_.handle();
  for (auto& p : spec_.plugins) {
    if (auto s = p->init(app); !s)
      return std::unexpected("error while running application: " + s.error());
  }
  if (auto s = open(); !s) return s;
  if (!spec_.setup) return {};
  // The hook borrows app by reference, so on_main must finish it before returning.
  auto s = on_main([&] { return spec_.setup(app); });
  if (!s) return std::unexpected("Failed to setup app: " + s.error());
  return {};
}

void Face::end_process(int code) {
  cleanup_plugins(spec_);
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace qb::desktop
