// Model downloads from the hub.
#include "app/commands.hpp"
#include "app/engine_wiring.hpp"
#include "app/states.hpp"
#include "download/downloads.hpp"
#include "download/python_driver.hpp"
#include "engine/warmup.hpp"
#include "fs/paths.hpp"
#include "net/network.hpp"

namespace qb::app {
namespace {

std::expected<void, std::string> download_model(const desktop::AppHandle& app, std::string id,
                                                std::string repo,
                                                std::optional<std::string> revision,
                                                std::optional<std::vector<std::string>> files,
                                                std::uint64_t total) {
  // The braces fill the fields by position, and id and repo are both strings, so a swapped order
  // would compile unnoticed. The parameters are moved from here and must not be read below.
  download::DownloadRequest req{std::move(id), std::move(repo), std::move(revision),
                                std::move(files), total};
  download::DownloadEnv env;
  env.models_dir = fs::resolve_models_dir();
  env.endpoint = download::hub_endpoint_setting();
  // The token lambda below copies this handle, so it does not depend on this function's locals.
  auto secrets = secrets_of(app.core()->states);
  env.token = download::hub_token_setting(*secrets);
  env.http = app.state<net::Network>().client();
  env.sink = app.event_sink();
  download::PythonFallbackOptions fallback;
  // The function itself is stored, not its result, so the path is looked up when the fallback
  // calls it.
  fallback.qb_binary = fs::resolve_qb_binary;
  // Reads the setting again at each call, whereas env.token holds the value read when the command
  // ran.
  fallback.token = [secrets] { return download::hub_token_setting(*secrets); };
  // app is captured by value because the callback may run after this call's reference is gone; the
  // engine runtime is likewise built only when a warm-up starts.
  fallback.warmup = [app](const std::string& model_id, const std::filesystem::path& dir) {
    engine::start_kernel_warmup(engine_runtime(app), model_id, dir);
  };
  env.fallback = download::make_python_fallback(std::move(fallback));
  return download::start_download(app.state<DownloadState>(), std::move(env), std::move(req));
}

}  // namespace

std::span<const CommandSpec> download_commands() {
  // The page sends the size as totalBytes. It is bound without opt, unlike revision and files.
  static const CommandSpec table[] = {
      command("download_model", Way::Async, download_model, arg<std::string>("id"),
              arg<std::string>("repo"), opt<std::string>("revision"),
              opt<std::vector<std::string>>("files"), arg<std::uint64_t>("totalBytes")),
      command("download_cancel", Way::Async, download::cancel_download, state<DownloadState>(),
              arg<std::string>("id")),
  };
  return table;
}

}  // namespace qb::app
