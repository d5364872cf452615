#include "app/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/context.hpp"
#include "app/dispatcher.hpp"
#include "app/plugins.hpp"
#include "app/session_end.hpp"
#include "app/settings_saved.hpp"
#include "app/setup.hpp"
#include "app/states.hpp"
#include "app/tray.hpp"
#include "config/documents.hpp"
#include "config/settings_keys.hpp"
#include "models/scan_cache.hpp"
#include "net/network.hpp"
#include "platform/env.hpp"

namespace qb::app {
namespace {

struct ContextJob {
  std::span<const desktop::Asset> assets;
  desktop::AppContext context;
  bool done = false;
};

void* build_context_thread(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  try {
    job->context = build_app_context(job->assets);
    job->done = true;
  } catch (...) {
    std::fputs("the generated application context panicked during its creation\n", stderr);
    std::fflush(nullptr);
    ::_exit(101);
  }
  return nullptr;
}

// The context is built on a thread of its own with an 8 MiB stack, whatever stack limit the
// main thread was started with.
desktop::AppContext build_context_on_big_stack(std::span<const desktop::Asset> assets) {
  ContextJob job{assets, {}, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t t;
  int rc = pthread_create(&t, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) desktop::fatal("unable to create thread with 8MiB stack");
  rc = pthread_join(t, nullptr);
  if (rc != 0)
    desktop::fatal(std::string("failed to join the context thread: ") + std::strerror(rc));
  if (!job.done) desktop::fatal("the context thread ended without a result");
  return std::move(job.context);
}

}  // namespace

desktop::AppSpec assemble(desktop::Face& face, std::span<const desktop::Asset> assets,
                          std::shared_ptr<platform::SecretStore> secrets,
                          const platform::ListenerTables& tables) {
  platform::env_init_from_process();
  if (!secrets) secrets = platform::make_libsecret_store();
  // The proxy snapshot first, then the proxy environment, before any other thread exists.
  auto network = std::make_shared<net::Network>(secrets);
  auto saved = std::make_shared<SettingsSaved>();
  saved->add(net::install_proxy_environment(*network, [&face](const net::ProxySettings& s) {
    auto w = net::web_view_proxy(s);
    face.set_network_proxy({w.use_proxy, std::move(w.url), std::move(w.ignore_hosts)});
  }));

  // The page's first frame of every load follows the saved theme, whatever its own storage holds.
  auto saved_theme = [&face] {
    face.set_saved_theme(config::settings_string("theme").value_or(""));
  };
  saved_theme();
  saved->add(saved_theme);

  desktop::Builder b;
  b.plugin(face.single_instance_plugin(on_second_instance))
      .plugin(face.dialog_plugin())
      .plugin(opener_plugin())
      .plugin(autostart_plugin(face.launches_at_login() ? std::optional(face.executable())
                                                        : std::nullopt))
      .plugin(updater_plugin())
      .plugin(system_locale_plugin());

  b.manage(secrets);  // before the areas that read the secret keys
  b.manage(std::move(network));
  b.manage(std::make_shared<config::DocumentState>(secrets));
  b.manage(std::move(saved));  // before the areas that add their hooks
  b.manage(std::make_shared<PendingUpdate>());
  b.manage(std::shared_ptr<HwState>(hardware::new_hw_state()));
  manage_engine_state(b, tables);
  b.manage(std::make_shared<DownloadState>());
  b.manage(std::make_shared<ConvertState>());
  b.manage(std::make_shared<InstallState>());
  b.manage(std::make_shared<models::ScanCache>());

  b.invoke_handler(dispatch_command).setup(setup_app).on_window_event(on_window_event);

  desktop::AppSpec spec = b.take();
  spec.core->context = build_context_on_big_stack(assets);
  spec.core->states.manage(new_agent_apps(spec.core->context.program_name));
  // The first frame in the page's colour: the saved theme, read once as the window opens.
  const std::string bg = window_background(config::settings_string("theme"));
  for (auto& w : spec.core->context.windows) w.background_color = bg;
  return spec;
}

int run(desktop::Face& face, std::span<const desktop::Asset> assets,
        const platform::ListenerTables& tables) {
  desktop::AppSpec spec = assemble(face, assets, nullptr, tables);
  // Set-up starts the signal watch, once there is something to quit.
  spec.core->states.manage(std::make_shared<SessionSignals>());
  return face.run(std::move(spec));
}

}  // namespace qb::app
