#include "app/commands.hpp"
#include "app/states.hpp"
#include "download/downloads.hpp"
#include "fs/paths.hpp"

namespace qb::app {
namespace {

const CommandSpec kDownload[] = {
    {"download_model", Way::Async,
     [](const Args& a) -> Prepared {
       auto id = a.string("id");
       if (!id) return std::unexpected(id.error());
       auto repo = a.string("repo");
       if (!repo) return std::unexpected(repo.error());
       auto revision = a.opt_string("revision");
       if (!revision) return std::unexpected(revision.error());
       auto files = a.opt_string_list("files");
       if (!files) return std::unexpected(files.error());
       auto total = a.u64("totalBytes");
       if (!total) return std::unexpected(total.error());
       download::DownloadRequest req{std::move(*id), std::move(*repo), std::move(*revision),
                                     std::move(*files), *total};
       return Task([req = std::move(req)](const desktop::AppHandle& app) mutable -> Reply {
         download::DownloadEnv env;
         env.models_dir = fs::resolve_models_dir();
         env.endpoint = download::hub_endpoint_setting();
         env.token = download::hub_token_setting();
         env.sink = [app](std::string_view event, const Json& payload) {
           app.emit(event, payload);
         };
         auto r =
             download::start_download(app.state<DownloadState>(), std::move(env), std::move(req));
         if (!r) return std::unexpected(r.error());
         return Json(nullptr);
       });
     }},
    {"download_cancel", Way::Async,
     [](const Args& a) -> Prepared {
       auto id = a.string("id");
       if (!id) return std::unexpected(id.error());
       return Task([id = std::move(*id)](const desktop::AppHandle& app) -> Reply {
         download::cancel_download(app.state<DownloadState>(), id);
         return Json(nullptr);
       });
     }},
};

}  // namespace

std::span<const CommandSpec> download_commands() {
  return kDownload;
}

}  // namespace qb::app
