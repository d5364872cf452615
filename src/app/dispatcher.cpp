#include "app/dispatcher.hpp"

#include <cstdio>
#include <map>

#include "app/commands.hpp"
#include "common/runtime.hpp"

namespace qb::app {
namespace {

const std::map<std::string_view, const CommandSpec*>& table() {
  static const auto* t = [] {
    auto* m = new std::map<std::string_view, const CommandSpec*>();
    for (auto list :
         {system_commands(), storage_commands(), models_commands(), engine_commands(),
          net_commands(), download_commands()}) {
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

void answer(const desktop::Responder& r, Reply reply) {
  if (reply)
    r.resolve(std::move(*reply));
  else
    r.reject(std::move(reply.error()));
}

}  // namespace

const CommandSpec* find_command(std::string_view name) {
  auto it = table().find(name);
  return it == table().end() ? nullptr : it->second;
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> out;
  for (const auto& [name, spec] : table()) out.push_back(name);
  return out;
}

bool dispatch_command(desktop::CommandMessage& msg, const desktop::AppHandle& app) {
  const CommandSpec* spec = find_command(msg.name);
  if (!spec) return false;
  Args args(spec->name, msg.payload, msg.channels);
  if (!msg.duplicate_key.empty()) args.set_duplicate_key(msg.duplicate_key);
  Prepared prepared = spec->prepare(args);
  if (!prepared) {
    msg.responder.reject(std::move(prepared.error()));
    return true;
  }
  switch (spec->way) {
    case Way::Inline:
    case Way::Sync:
      answer(msg.responder, (*prepared)(app));
      break;
    case Way::Async:
      Runtime::global().spawn([task = std::move(*prepared), app, r = msg.responder]() mutable {
        answer(r, task(app));
      });
      break;
    case Way::Blocking:
      // The task itself only waits for the blocking pool's result.
      Runtime::global().spawn_blocking([task = std::move(*prepared), app,
                                        r = msg.responder]() mutable { answer(r, task(app)); });
      break;
  }
  return true;
}

}  // namespace qb::app
