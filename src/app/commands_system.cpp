#include <filesystem>

#include "app/commands.hpp"
#include "app/tray.hpp"
#include "fs/paths.hpp"

namespace qb::app {
namespace {

const CommandSpec kSystem[] = {
    {"system_info", Way::Inline,
     [](const Args&) -> Prepared {
       return Task([](const desktop::AppHandle&) -> Reply {
         Json info = Json::object();
         info["app_version"] = "0.2.0-beta.18";
         info["api_port"] = 1919;
         return info;
       });
     }},
    {"set_tray_labels", Way::Inline,
     [](const Args& a) -> Prepared {
       auto raw = a.raw("labels");
       if (!raw) return std::unexpected(raw.error());
       auto labels = parse_tray_labels(*raw, a.duplicate_key());
       if (!labels) return std::unexpected(a.invalid("labels", labels.error()));
       return Task([l = *labels](const desktop::AppHandle& app) -> Reply {
         return set_tray_labels_body(app, l);
       });
     }},
    {"engine_install_status", Way::Inline,
     [](const Args&) -> Prepared {
       return Task([](const desktop::AppHandle& app) -> Reply {
         std::error_code ec;
         const bool bundled =
             std::filesystem::is_regular_file(app.resource_dir() / "engine" / "install.sh", ec);
         Json status = Json::object();
         status["bundled"] = bundled;
         status["needs_install"] = bundled && !fs::is_qb_present();
         return status;
       });
     }},
};

}  // namespace

std::span<const CommandSpec> system_commands() {
  return kSystem;
}

}  // namespace qb::app
