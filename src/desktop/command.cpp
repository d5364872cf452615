#include "desktop/command.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>

#include "common/runtime.hpp"

namespace qb::desktop {

std::string body_failed_text(std::string_view command, std::string_view what) {
  return fmt::format("command `{}` failed: {}", command, what);
}

namespace {

void answer(const Responder& r, Reply reply) {
  if (reply)
    r.resolve(std::move(*reply));
  else
    r.reject(std::move(reply.error()));
}

// What a body let out becomes the call's rejection, logged without the call's payload.
Error caught(std::string_view command) {
  std::string what = "unknown exception";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "command %.*s threw: %s\n", int(command.size()), command.data(),
               what.c_str());
  return Error(ErrorKind::Internal, body_failed_text(command, what));
}

}  // namespace

void run_and_answer(const CommandSpec& spec, Task& task, const AppHandle& app,
                    const Responder& responder) {
  Reply reply;
  try {
    reply = task(app);
  } catch (...) {
    reply = std::unexpected(caught(spec.name));
  }
  // A body that answers itself has answered, unless it threw before it could.
  if (!spec.answers_itself || !reply) answer(responder, std::move(reply));
}

void dispatch_spec(const CommandSpec& spec, Payload& payload, const ChannelFactory& channels,
                   const std::string& duplicate_key, const Responder& responder,
                   const AppHandle& app) {
  Prepared prepared;
  try {
    Args args = Args::owning(spec.name, payload, channels, responder);
    if (!duplicate_key.empty()) args.set_duplicate_key(duplicate_key);
    prepared = spec.prepare(args);
  } catch (...) {
    responder.reject(caught(spec.name));
    return;
  }
  if (!prepared) {
    // Preparing only reads the arguments: its failure is always theirs.
    responder.reject(Error(ErrorKind::InvalidArgs, std::move(prepared.error())));
    return;
  }
  switch (spec.way) {
    case Way::Inline:
    case Way::Sync:
      run_and_answer(spec, *prepared, app, responder);
      break;
    case Way::Async:
      Runtime::global().spawn([&spec, task = std::move(*prepared), app, responder]() mutable {
        run_and_answer(spec, task, app, responder);
      });
      break;
    case Way::Blocking:
      // Runs on the blocking pool, so a long wait never holds an async worker.
      Runtime::global().spawn_blocking(
          [&spec, task = std::move(*prepared), app, responder]() mutable {
            run_and_answer(spec, task, app, responder);
          });
      break;
  }
}

}  // namespace qb::desktop
