// Settings, usage ledger, chat sessions, paths and files of the page.
#include "app/commands.hpp"
#include "app/settings_saved.hpp"
#include "config/config_dir.hpp"
#include "config/documents.hpp"
#include "config/kept_copies.hpp"
#include "fs/paths.hpp"
#include "platform/volumes.hpp"

namespace qb::app {
namespace {

using Documents = config::DocumentState;

// Writes both figures as they come from the platform layer, with no rounding or unit conversion.
Json disk_space_json(const platform::DiskSpace& d) {
  Json j = Json::object();
  j["free"] = d.free;
  j["total"] = d.total;
  return j;
}

// Answers a bare number, unlike path_disk_space, which answers an object with both figures. The
// directory comes from the table's `models_dir` entry, not from the page.
std::uint64_t models_dir_free_bytes(const std::filesystem::path& dir) {
  return platform::disk_space_for_path(dir).free;
}

Json path_disk_space(const std::string& path) {
  return disk_space_json(platform::disk_space_for_path(std::filesystem::path(path)));
}

Json dir_listing_json(const fs::DirListing& listing) {
  Json j = Json::object();
  j["path"] = listing.path;
  // The key is present even without a parent, with null as its value, so the page need not test
  // for a missing field.
  j["parent"] = json_or_null(listing.parent);
  j["dirs"] = listing.dirs;
  return j;
}

// The documents that could not be read and where their bytes were kept, each told once.
Json unreadable_documents(config::DocumentState& docs) {
  // Starting from an array makes the answer `[]` when there is nothing to report, not null.
  Json list = Json::array();
  // Taking the entries removes them from the state, so the caller has to keep this answer: a
  // second call does not repeat them.
  for (const auto& d : config::take_unreadable_documents(docs)) {
    Json j = Json::object();
    j["kind"] = d.kind;
    j["file"] = config::display_path(d.document);
    j["copy"] = config::display_path(d.copy);
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace

std::span<const CommandSpec> storage_commands() {
  // What follows the function in an entry supplies its parameters in order. `read_dir` passes its
  // listing through dir_listing_json, so the shape the page sees is set there. A name used here
  // must not occur in another module's table, or the dispatcher aborts.
  static const CommandSpec table[] = {
      command("models_dir_free_bytes", Way::Inline, models_dir_free_bytes, models_dir),
      command("load_settings", Way::Async, config::load_settings, state<Documents>()),
      command("save_settings", Way::Async, save_settings, state<Documents>(),
              state<SettingsSaved>(), arg<std::string>("json")),
      command("load_usage", Way::Async, config::load_usage, state<Documents>()),
      command("save_usage", Way::Async, config::save_usage, state<Documents>(),
              arg<std::string>("json")),
      command("session_read", Way::Async, config::session_read, state<Documents>(),
              arg<std::string>("name")),
      command("session_write", Way::Async, config::session_write, state<Documents>(),
              arg<std::string>("name"), arg<std::string>("json")),
      command("session_delete", Way::Async, config::session_delete, state<Documents>(),
              arg<std::string>("name")),
      command("unreadable_documents", Way::Async, unreadable_documents, state<Documents>()),
      command("read_dir", Way::Async, answer_with(fs::list_directory, dir_listing_json),
              arg<std::string>("path")),
      command("save_text_file", Way::Sync, fs::write_text_file, arg<std::string>("path"),
              arg<std::string>("contents")),
      command("path_disk_space", Way::Sync, path_disk_space, arg<std::string>("path")),
      command("qb_present", Way::Sync, fs::is_qb_present),
  };
  return table;
}

}  // namespace qb::app
