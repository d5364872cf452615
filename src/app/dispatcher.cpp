/*
 * Joins the modules' command tables into one lookup by name and hands each incoming message to the
 * matching entry. The lookup is built on first use and kept for the life of the process. Names
 * must be unique across the tables, since a repeat aborts the process during that build.
 */
#include "app/dispatcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "app/commands.hpp"

namespace qb::app {
namespace {

const std::map<std::string_view, const CommandSpec*>& table() {
  static const auto* t = [] {
    // Allocated and never freed, so no destructor takes it away during exit.
    auto* m = new std::map<std::string_view, const CommandSpec*>();
    // One line per table, so adding a module's table touches one line.
    for (auto list : {
             system_commands(),
             storage_commands(),
             models_commands(),
             engine_commands(),
             net_commands(),
             hardware_commands(),
             convert_commands(),
             download_commands(),
             apps_commands(),
             install_commands(),
             update_commands(),
         }) {
      // Iterates by reference: the map stores the address of the table's own entry, not of a copy.
      for (const CommandSpec& c : list) {
        if (!m->emplace(c.name, &c).second) {
          std::fprintf(stderr, "command %.*s listed twice\n", int(c.name.size()), c.name.data());
          std::abort();
        }
      }
    }
    return m;
  }();
  return *t;
}

}  // namespace

const CommandSpec* find_command(std::string_view name) {
  auto it = table().find(name);
  return it == table().end() ? nullptr : it->second;
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> out;
  // Names come out sorted, because the map is ordered by key.
  for (const auto& [name, spec] : table()) out.push_back(name);
  return out;
}

bool dispatch_command(desktop::CommandMessage& msg, const desktop::AppHandle& app) {
  const CommandSpec* spec = find_command(msg.name);
  // Nothing in the message has been changed or answered yet, so the caller can still handle it.
  if (!spec) return false;
  desktop::dispatch_spec(*spec, msg.payload, msg.channels, msg.duplicate_key, msg.responder, app);
  return true;
}

}  // namespace qb::app
