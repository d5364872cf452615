// The desktop program with the shipped page and one more start-up script, walk.js, which
// drives the page through its screens for bench/bridge/run.sh. Built only with the benchmarks.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "desktop/builder.hpp"
#include "desktop/gtk/gtk_face.hpp"

std::span<const qb::desktop::Asset> page_assets();
extern const char* const kWalkScript;

namespace {

class BenchWalk : public qb::desktop::Plugin {
 public:
  std::string name() const override { return "bench-walk"; }
  std::vector<std::string> init_scripts() const override { return {kWalkScript}; }
};

}  // namespace

int main(int argc, char** argv) {
  auto face = qb::desktop::make_gtk_face(argc, argv);
  auto spec = qb::app::assemble(*face, page_assets());
  spec.plugins.push_back(std::make_unique<BenchWalk>());
  return face->run(std::move(spec));
}
