#include "desktop/face.hpp"

namespace qb::desktop {

Status start_app(AppSpec& spec, Host& host, std::filesystem::path resource_dir,
                 const StartHooks& hooks) {
  spec.core->host = &host;
  spec.core->resource_dir = std::move(resource_dir);
  const AppHandle app = spec.handle();
  for (auto& p : spec.plugins) {
    if (auto s = p->init(app); !s)
      return std::unexpected("error while running application: " + s.error());
  }
  if (hooks.open) {
    if (auto s = hooks.open(); !s) return s;
  }
  if (!spec.setup) return {};
  auto setup = [&] { return spec.setup(app); };
  auto s = hooks.on_main ? hooks.on_main(setup) : setup();
  if (!s) return std::unexpected("Failed to setup app: " + s.error());
  return {};
}

}  // namespace qb::desktop
