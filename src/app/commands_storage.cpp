// Settings, usage ledger, chat sessions, paths and files of the page.
#include "app/commands.hpp"
#include "config/documents.hpp"
#include "fs/paths.hpp"

namespace qb::app {
namespace {

Reply text_or_null(std::expected<std::optional<std::string>, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return Json(nullptr);
  return Json(std::move(**r));
}

Reply null_or_error(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Json(nullptr);
}

Json disk_space_json(const fs::DiskSpace& d) {
  Json j = Json::object();
  j["free"] = d.free;
  j["total"] = d.total;
  return j;
}

constexpr CommandSpec kCommands[] = {
    {"models_dir_free_bytes", Way::Inline,
     [](const Args&) -> Prepared {
       return Task([](const desktop::AppHandle&) -> Reply {
         return Json(fs::disk_space_for_path(fs::resolve_models_dir()).free);
       });
     }},
    {"load_settings", Way::Async,
     [](const Args&) -> Prepared {
       return Task([](const desktop::AppHandle&) -> Reply {
         return text_or_null(config::load_settings());
       });
     }},
    {"save_settings", Way::Async,
     [](const Args& a) -> Prepared {
       auto json = a.string("json");
       if (!json) return std::unexpected(json.error());
       return Task([json = std::move(*json)](const desktop::AppHandle&) -> Reply {
         return null_or_error(config::save_settings(json));
       });
     }},
    {"load_usage", Way::Async,
     [](const Args&) -> Prepared {
       return Task(
           [](const desktop::AppHandle&) -> Reply { return text_or_null(config::load_usage()); });
     }},
    {"save_usage", Way::Async,
     [](const Args& a) -> Prepared {
       auto json = a.string("json");
       if (!json) return std::unexpected(json.error());
       return Task([json = std::move(*json)](const desktop::AppHandle&) -> Reply {
         return null_or_error(config::save_usage(json));
       });
     }},
    {"session_read", Way::Async,
     [](const Args& a) -> Prepared {
       auto name = a.string("name");
       if (!name) return std::unexpected(name.error());
       return Task([name = std::move(*name)](const desktop::AppHandle&) -> Reply {
         return text_or_null(config::session_read(name));
       });
     }},
    {"session_write", Way::Async,
     [](const Args& a) -> Prepared {
       auto name = a.string("name");
       if (!name) return std::unexpected(name.error());
       auto json = a.string("json");
       if (!json) return std::unexpected(json.error());
       return Task(
           [name = std::move(*name), json = std::move(*json)](const desktop::AppHandle&) -> Reply {
             return null_or_error(config::session_write(name, json));
           });
     }},
    {"session_delete", Way::Async,
     [](const Args& a) -> Prepared {
       auto name = a.string("name");
       if (!name) return std::unexpected(name.error());
       return Task([name = std::move(*name)](const desktop::AppHandle&) -> Reply {
         return null_or_error(config::session_delete(name));
       });
     }},
    {"read_dir", Way::Async,
     [](const Args& a) -> Prepared {
       auto path = a.string("path");
       if (!path) return std::unexpected(path.error());
       return Task([path = std::move(*path)](const desktop::AppHandle&) -> Reply {
         auto listing = fs::list_directory(path);
         if (!listing) return std::unexpected(std::move(listing.error()));
         Json j = Json::object();
         j["path"] = listing->path;
         j["parent"] = listing->parent ? Json(*listing->parent) : Json(nullptr);
         j["dirs"] = listing->dirs;
         return j;
       });
     }},
    {"save_text_file", Way::Sync,
     [](const Args& a) -> Prepared {
       auto path = a.string("path");
       if (!path) return std::unexpected(path.error());
       auto contents = a.string("contents");
       if (!contents) return std::unexpected(contents.error());
       return Task([path = std::move(*path),
                    contents = std::move(*contents)](const desktop::AppHandle&) -> Reply {
         return null_or_error(fs::write_text_file(path, contents));
       });
     }},
    {"path_disk_space", Way::Sync,
     [](const Args& a) -> Prepared {
       auto path = a.string("path");
       if (!path) return std::unexpected(path.error());
       return Task([path = std::move(*path)](const desktop::AppHandle&) -> Reply {
         return disk_space_json(fs::disk_space_for_path(std::filesystem::path(path)));
       });
     }},
    {"qb_present", Way::Sync,
     [](const Args&) -> Prepared {
       return Task([](const desktop::AppHandle&) -> Reply { return Json(fs::is_qb_present()); });
     }},
};

}  // namespace

std::span<const CommandSpec> storage_commands() {
  return kCommands;
}

}  // namespace qb::app
