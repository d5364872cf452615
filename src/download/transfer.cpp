/*
 * Runs one repository download into the staging folder, from the request to a list of staged
 * files. It first settles the file list and, where possible, a commit; then it asks for metadata,
 * which corrects the progress total and makes resuming possible; last, a pool runs one task per
 * file. Losing the commit or the metadata only costs the resume, while a clash of staging names or
 * a failed file ends the transfer. Tasks share the result list and the first error under one
 * mutex, and the calling thread polls for a cancel while they run.
 */
#include "download/transfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/text.hpp"
#include "download/file_transfer.hpp"
#include "download/log.hpp"
#include "download/staging.hpp"
#include "download/task_pool.hpp"

namespace qb::download {

using namespace qb::text;

// Zero is what the standard library reports when the processor count is unknown. Otherwise 2
// processors give 4 workers, 6 give 6 and 16 give 8.
unsigned worker_count(unsigned processors) {
  if (processors == 0) return 4;
  return std::clamp(processors, 4u, 8u);
}

std::expected<std::vector<StagedFile>, Error> transfer_until_cancelled(
    const TransferJob& job, DownloadProgressReporter& rep, const TransferTunables& tun) {
  auto fail = [](Error e) { return std::unexpected(std::move(e)); };
  const auto cancelled = [] { return std::unexpected(cancelled_error()); };
  const std::atomic<bool>* cancel_flag = rep.cancel().get();
  const auto& repo = job.repo;
  const auto repo_dir = job.staging_root / hub_cache_dir_name(repo);
  auto hub = HubClient::build(job.endpoint, job.token, repo_dir, job.http);
  if (!hub) return fail(hub.error());

  std::string revision = job.revision && !is_blank(*job.revision) ? *job.revision : "main";
  std::optional<std::string> commit;
  // A full hash needs no lookup; a branch or tag name has to be resolved by the hub first.
  if (is_commit_hash(revision)) commit = revision;
  std::vector<std::string> files;
  if (job.files) {
    // An empty list is an error, unlike no list at all, which asks for every file of the
    // repository.
    if (job.files->empty()) return fail("download file list is empty");
    if (!commit) {
      auto info = hub->repo_info(repo, revision, cancel_flag);
      // Only a cancel stops here. The file names are already known, so any other failure leaves
      // commit unset and the transfer goes on without resume.
      if (!info && info.error().is(ErrorKind::Cancelled)) return cancelled();
      if (!info) {
        download_log(fmt::format("{}: cannot resolve {} to a commit ({}); resume disabled", repo,
                                 revision, info.error().text));
      } else if (!info->sha) {
        download_log(fmt::format("{}: repo info carries no commit sha; resume disabled", repo));
      } else {
        commit = info->sha;
      }
    }
    // One task per path: an exact duplicate would have two tasks write one part file.
    std::set<std::string> seen;
    for (const auto& f : *job.files) {
      if (seen.insert(f).second) files.push_back(f);
    }
  } else {
    auto info = hub->repo_info(repo, revision, cancel_flag);
    // Here the hub's answer is the only source of file names, so a failed lookup ends the
    // transfer.
    if (!info) {
      if (info.error().is(ErrorKind::Cancelled)) return cancelled();
      return fail(info.error());
    }
    if (!commit) {
      if (info->sha) {
        commit = info->sha;
      } else {
        download_log(fmt::format("{}: repo info carries no commit sha; resume disabled", repo));
      }
    }
    if (info->files.empty()) return fail(fmt::format("repo {} has no files", repo));
    // These names come from the hub and are about to become local paths, so a single bad one
    // refuses the whole repository.
    for (const auto& f : info->files) {
      if (auto v = validate_repo_file_path(f); !v) return fail(v.error());
    }
    files = std::move(info->files);
  }
  // A sha of another shape, such as a shortened one, is dropped, and the transfer goes on under
  // the requested revision.
  if (commit && !is_commit_hash(*commit)) {
    download_log(fmt::format("{}: repo info carries no commit sha; resume disabled", repo));
    commit.reset();
  }
  // Distinct paths that share a staging name would share a partial file: refuse.
  {
    std::map<std::string, std::string> flat;
    for (const auto& f : files) {
      auto [it, fresh] = flat.emplace(flat_file_name(f), f);
      if (!fresh) {
        return fail(fmt::format("files {} and {} map to the same staging name",
                                text::quoted(it->second), text::quoted(f)));
      }
    }
  }

  std::map<std::string, FileMeta> meta;
  if (commit) {
    // On failure meta stays empty, and each task below is then given a null metadata pointer.
    auto got = hub->paths_info(repo, *commit, files, tun.paths_info_timeout, cancel_flag);
    if (got) {
      meta = std::move(*got);
    } else if (got.error().is(ErrorKind::Cancelled)) {
      return cancelled();
    } else {
      download_log(
          fmt::format("{}: {}; falling back to un-resumable transfers", repo, got.error().text));
    }
  }
  std::size_t have = 0;
  std::uint64_t sum = 0;
  for (const auto& f : files) {
    if (auto it = meta.find(f); it != meta.end()) {
      ++have;
      sum += it->second.size;
    }
  }
  download_log(fmt::format("{}: metadata for {}/{} files, cancelled={}", repo, have, files.size(),
                           rep.cancelled()));
  // The sum replaces the catalog's total only when every file is known: with 2 of 3 sizes, it
  // would be too small and the bar would pass its end.
  if (!files.empty() && have == files.size()) {
    download_log(
        fmt::format("{}: real size {} bytes (catalog {})", repo, sum, rep.total_bytes.load()));
    // Empty files only: the catalog's figure stays, so the bar never reads 0 of 0.
    if (sum != 0) rep.total_bytes = sum;
  }
  // Without metadata nothing is resumed, so the staging of another commit is left alone.
  if (commit && !meta.empty()) (void)check_resume_revision(repo_dir, repo, *commit);

  // Using the commit where there is one keeps all files on the same snapshot even if the branch
  // moves during the transfer.
  TransferRun run{job, rep, tun, *hub, commit.value_or(revision), repo_dir};
  std::mutex mu;
  std::vector<StagedFile> done;
  std::optional<Error> first_error;
  const unsigned workers =
      tun.workers != 0 ? tun.workers : worker_count(std::thread::hardware_concurrency());
  download_log(fmt::format("{}: spawned {} file tasks", repo, files.size()));
  // Later errors are dropped, since they are often just the result of the abort that the first one
  // set off.
  auto failed = [&](Error e, bool log) {
    // Under mu. The first failure ends the transfer; a task's own cancel is no failure.
    if (first_error || (e.is(ErrorKind::Cancelled) && run.stopped())) return;
    if (log) download_log(fmt::format("{}: a file task failed -> aborting: {}", repo, e.text));
    first_error = std::move(e);
    run.abort = true;
  };
  // Settled before the task's permit goes, so a task that starts after a failure sees the
  // abort.
  auto task = [&](std::size_t i) {
    const auto& path = files[i];
    std::optional<std::expected<StagedFile, Error>> r;
    std::optional<std::string> crash;
    if (run.stopped()) {
      download_log(fmt::format("{}: task bailed \u2014 cancel flag already set", path));
    } else {
      // An exception leaving a worker thread would end the process, so it is kept as text and
      // reported as an internal error.
      try {
        auto it = meta.find(path);
        r = transfer_file(run, path, it != meta.end() ? &it->second : nullptr);
      } catch (const std::exception& e) {
        crash = e.what();
      }
    }
    // Taken only once the file is finished, so transfers do not wait for each other. A task that
    // bailed has neither crash nor result and records nothing.
    std::lock_guard lock(mu);
    if (crash) {
      failed(Error(ErrorKind::Internal, fmt::format("download task failed: {}", *crash)), false);
    } else if (r && *r) {
      // Files are added as they finish, so the order can differ from that of the request.
      done.push_back(std::move(**r));
    } else if (r) {
      failed(std::move(r->error()), true);
    }
  };
  const PoolShape shape{files.size(), tun.permits, workers, tun.cancel_poll};
  // Runs on the calling thread between waits and passes the user's cancel on to the tasks through
  // the same flag a failure sets.
  auto pooled = run_task_pool(shape, task, [&] {
    if (rep.cancelled()) run.abort = true;
  });
  if (!pooled) return fail(fmt::format("download task failed: {}", pooled.error()));
  // Tested before first_error, so a cancelled download reports the cancel even when a file also
  // failed.
  if (rep.cancelled()) return cancelled();
  if (first_error) return fail(std::move(*first_error));
  download_log(fmt::format("{}: all {} files staged", repo, done.size()));
  return done;
}

}  // namespace qb::download
