#include "convert/convert.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "common/text.hpp"
#include "common/timings.hpp"
#include "convert/checkpoint_api.hpp"
#include "convert/progress.hpp"
#include "engine/engine_commands.hpp"
#include "engine/warmup.hpp"
#include "models/config_summary.hpp"
#include "models/folder_swap.hpp"
#include "models/model_id.hpp"

namespace qb::convert {
namespace fsys = std::filesystem;

namespace {

// Longest wait for a cancelled run of the same model to clean up before a new run is refused.
constexpr std::chrono::seconds kCancelledRunWait{20};

bool is_complete(const fsys::path& staging) {
  std::error_code ec;
  return fsys::is_regular_file(staging / kIndexFile, ec);
}

// remove_all never follows a link, neither at the top nor inside.
std::error_code remove_tree(const fsys::path& p) {
  std::error_code ec;
  fsys::remove_all(p, ec);
  if (ec == std::errc::no_such_file_or_directory) ec.clear();
  return ec;
}

void name_this_thread(std::string_view id) {
  // Linux allows 15 bytes; cut on a UTF-8 character boundary.
  std::string name = fmt::format("qb-convert-{}", id);
  std::size_t n = std::min<std::size_t>(name.size(), 15);
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  name.resize(n);
  (void)::pthread_setname_np(::pthread_self(), name.c_str());
}

void emit(const engine::EventSink& sink, std::string_view name, Json payload) {
  if (sink) sink(name, payload);
}

void drop_entry(ConvertJobs& jobs, const std::string& id) {
  {
    std::lock_guard lk(jobs.mu);
    jobs.running.erase(id);
  }
  jobs.ended.notify_all();
}

}  // namespace

std::expected<void, std::string> install_converted(const fsys::path& models_dir,
                                                   const std::string& id) {
  if (!is_complete(staging_dir(models_dir, id)))
    return std::unexpected(
        std::string("converted checkpoint is incomplete (no quillberg_weight.json)"));
  // The source goes aside and the checkpoint in, each by one rename, so a crash never leaves
  // half a model; an imported model's link is moved and removed as a link only.
  auto sw = models::swap_in_model_dir(models_dir, id, models::SwapSource::Conversion);
  if (!sw && sw.error().step == models::SwapError::Step::Aside) {
    return std::unexpected(
        fmt::format("failed to remove source model: {}", sw.error().ec.message()));
  }
  if (!sw) {
    return std::unexpected(
        fmt::format("failed to move converted checkpoint into place: {}", sw.error().ec.message()));
  }
  return {};
}

fsys::path staging_dir(const fsys::path& models_dir, std::string_view id) {
  return models::swap_incoming(models_dir, models::SwapSource::Conversion, id);
}

std::vector<std::string> checkpoint_args(const fsys::path& source, const fsys::path& staging) {
  return {"--model",       text::path_text(source),
          "--out",         text::path_text(staging),
          "--moe-backend", "offload",
          "--dtype",       "bfloat16",
          "--shard-gib",   "8"};
}

std::expected<void, std::string> convert_model(const ConvertContext& ctx, const std::string& id) {
  if (auto v = models::validate_model_id(id); !v) return std::unexpected(v.error());
  const fsys::path source = ctx.models_dir / id;
  const fsys::path staging = staging_dir(ctx.models_dir, id);
  // A swap a crash interrupted is settled before anything looks at the source or staging.
  models::recover_model_swap(ctx.models_dir, id);
  std::error_code ec;
  if (fsys::is_directory(source, ec) && !models::is_convertible_model(source))
    return std::unexpected(std::string(
        "this model's architecture cannot be converted yet; it runs from the raw safetensors as "
        "is"));
  engine::cancel_all_warmups(ctx.rt);
  if (is_complete(source)) return {};

  std::unique_lock lk(ctx.jobs->mu);
  // A cancelled run of this model may still be clearing its staging folder: a new run waits for
  // it to end rather than being refused as "already in progress".
  const auto cancelled_run = [&] {
    auto it = ctx.jobs->running.find(id);
    return it != ctx.jobs->running.end() && it->second.cancel->load();
  };
  ctx.jobs->ended.wait_for(lk, kCancelledRunWait, [&] { return !cancelled_run(); });
  if (ctx.jobs->running.contains(id))
    return std::unexpected(fmt::format("a conversion for {} is already in progress", id));
  auto staging_st = fsys::symlink_status(staging, ec);
  if (!ec && staging_st.type() != fsys::file_type::not_found) {
    std::error_code src_ec;
    auto src_st = fsys::symlink_status(source, src_ec);
    bool source_missing = src_ec || src_st.type() == fsys::file_type::not_found;
    if (fsys::is_directory(staging_st) && is_complete(staging) && source_missing) {
      // A run that stopped between removing the source and the final move.
      fsys::rename(staging, source, ec);
      if (ec)
        return std::unexpected(
            fmt::format("failed to promote staged checkpoint: {}", ec.message()));
    } else if (auto e = remove_tree(staging)) {
      return std::unexpected(fmt::format("failed to clear stale staging: {}", e.message()));
    }
  }
  if (!fsys::is_directory(source, ec)) return std::unexpected(std::string("model not found"));
  if (is_complete(source)) return {};

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto client = daemon::clone_daemon_client(engine::client_of(ctx.rt));
  try {
    // Detached on purpose: nobody joins the run; it reports through its events and, however
    // the daemon's job goes, ends by removing its entry from the jobs map; a quit ends the
    // process with _exit underneath it. It owns all it touches: copies of the
    // context (the jobs map and the engine state by shared_ptr), the id, the flag, its client.
    std::thread(run_conversion, ctx, id, cancel, client).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("failed to spawn convert thread: {}", e.what()));
  }
  ctx.jobs->running[id] = ConvertJob{cancel, client};
  return {};
}

void convert_cancel(const ConvertContext& ctx, const std::string& id) {
  if (!models::validate_model_id(id)) return;
  std::optional<daemon::DaemonClient> client;
  {
    std::lock_guard lk(ctx.jobs->mu);
    auto it = ctx.jobs->running.find(id);
    if (it == ctx.jobs->running.end()) return;
    it->second.cancel->store(true);
    client = daemon::clone_daemon_client(it->second.client);
  }
  if (client) (void)daemon_checkpoint_cancel(*client, id);
}

void run_conversion(ConvertContext ctx, std::string id, std::shared_ptr<std::atomic<bool>> cancel,
                    std::optional<daemon::DaemonClient> client) {
  name_this_thread(id);
  const fsys::path source = ctx.models_dir / id;
  const fsys::path staging = staging_dir(ctx.models_dir, id);
  const Timings t = timings();

  enum class Outcome { Done, Cancelled, Error };
  Outcome outcome = Outcome::Error;
  std::string message;

  if (!client) {
    message = engine::kDaemonNotConfigured;
  } else if (auto started = daemon_checkpoint_start(*client, id, checkpoint_args(source, staging));
             !started) {
    message = started.error();
  } else if (cancel->load()) {
    (void)daemon_checkpoint_cancel(*client, id);
    outcome = Outcome::Cancelled;
  } else {
    auto watch = std::make_shared<ProgressWatch>(id, ctx.rt.sink, cancel, Clock::now());
    watch->gap = t.convert_progress_gap;
    try {
      // Detached on purpose: the log stream has no deadline, so the run does not wait for it.
      // It owns its client copy and the watch (shared_ptr), and ends at the first line after
      // `done` is set below, or when the daemon closes the stream.
      std::thread(pump_convert_progress, *client, watch).detach();
    } catch (const std::system_error&) {
      // No progress events then; the job itself goes on.
    }
    StallState stall;
    const StallLimits limits{t.convert_stall, t.convert_snapshot};
    bool cancel_sent = false;
    std::optional<Clock::time_point> first_failure;
    for (;;) {
      std::this_thread::sleep_for(t.convert_poll);
      if (cancel->load() && !cancel_sent) {
        (void)daemon_checkpoint_cancel(*client, id);
        cancel_sent = true;
      }
      auto st = daemon_checkpoint_status(*client);
      if (!st) {
        auto now = Clock::now();
        if (!first_failure) first_failure = now;
        if (now - *first_failure >= t.convert_contact) {
          if (cancel->load()) {
            outcome = Outcome::Cancelled;
          } else {
            (void)daemon_checkpoint_cancel(*client, id);
            message = fmt::format("lost contact with the daemon while converting: {}", st.error());
          }
          break;
        }
        continue;
      }
      first_failure.reset();
      if (!st->job || st->job->id != id) {
        if (cancel->load())
          outcome = Outcome::Cancelled;
        else
          message = "the daemon lost track of the conversion (did it restart?)";
        break;
      }
      const CheckpointJob& job = *st->job;
      if (job.state == "running") {
        stall_check(watch->last_activity(), stall, staging, id, ctx.rt.sink, limits, Clock::now());
        continue;
      }
      if (job.state == "done") {
        outcome = Outcome::Done;
      } else if (job.state == "cancelled") {
        outcome = Outcome::Cancelled;
      } else {
        message = job.exitCode ? fmt::format("qb checkpoint {} (exit {})", job.state, *job.exitCode)
                               : fmt::format("qb checkpoint {}", job.state);
      }
      break;
    }
    watch->done->store(true);
  }

  switch (outcome) {
    case Outcome::Cancelled:
      (void)remove_tree(staging);
      drop_entry(*ctx.jobs, id);
      return;
    case Outcome::Error:
      (void)remove_tree(staging);
      drop_entry(*ctx.jobs, id);
      if (!cancel->load())
        emit(ctx.rt.sink, "convert-error", Json{{"id", id}, {"message", message}});
      return;
    case Outcome::Done:
      break;
  }
  if (auto r = install_converted(ctx.models_dir, id); !r) {
    std::error_code ec;
    // With the source gone, the complete staging folder stays for the next attempt to promote.
    if (fsys::is_directory(source, ec)) (void)remove_tree(staging);
    drop_entry(*ctx.jobs, id);
    emit(ctx.rt.sink, "convert-error", Json{{"id", id}, {"message", r.error()}});
    return;
  }
  drop_entry(*ctx.jobs, id);
  engine::start_kernel_warmup(ctx.rt, id, source);
  emit(ctx.rt.sink, "convert-done", Json{{"id", id}});
}

}  // namespace qb::convert
