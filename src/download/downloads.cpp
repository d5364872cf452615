/*
 * Runs each model download on a detached thread: start_download checks and registers the request,
 * then the thread transfers the files into staging, links them into a fresh model folder, swaps
 * that in and reports the end. The registry's mutex guards the running map and the thread count,
 * while cancelling only sets a flag shared with the reporter. On the endings handled here the
 * entry goes before the event is sent, so a page that answers the event by starting the same model
 * again is not refused.
 */
#include "download/downloads.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "common/text.hpp"
#include "config/settings_keys.hpp"
#include "download/log.hpp"
#include "download/staging.hpp"
#include "models/folder_swap.hpp"
#include "models/model_id.hpp"
#include "platform/env.hpp"

namespace qb::download {

using namespace qb::text;

namespace fsys = std::filesystem;

namespace {

std::error_code do_link(const LinkFn& link, const fsys::path& from, const fsys::path& to) {
  if (link) return link(from, to);
  std::error_code ec;
  fsys::create_hard_link(from, to, ec);
  return ec;
}

// A thread name holds at most 15 bytes: cut at a character boundary.
std::string thread_name(const std::string& id) {
  std::string n = "qb-download-" + id;
  if (n.size() <= 15) return n;
  // If byte 15 continues a character, the cut moves back to that character's first byte and drops
  // it whole. The prefix takes 12 bytes, so the id "abcdef" gives "qb-download-abc".
  std::size_t cut = 15;
  while (cut > 0 && (static_cast<unsigned char>(n[cut]) & 0xC0) == 0x80) --cut;
  return n.substr(0, cut);
}

// The in-process worker; an error text when the fallback is to be tried.
std::optional<std::string> run_download_worker(DownloadState& st, const DownloadEnv& env,
                                               const DownloadRequest& req,
                                               DownloadProgressReporter& rep,
                                               const fsys::path& staging_root) {
  TransferJob job{req.repo,     req.revision, req.files, staging_root,
                  env.endpoint, env.token,    env.http};
  auto got = transfer_until_cancelled(job, rep, env.tunables);
  if (!got && got.error().is(ErrorKind::Cancelled)) {
    download_log(fmt::format("{}: worker ended via the CANCEL arm", req.id));
    remove_entry(st, req.id);
    return std::nullopt;
  }
  if (!got) {
    // Returning the text leaves the entry and the last event to run_download_thread or its
    // fallback. Once any byte was counted, even a resumed one, the failure is final and is
    // reported here.
    if (rep.done_bytes.load() == 0 && !rep.cancelled()) return got.error().text;
    remove_entry(st, req.id);
    send_error(rep, got.error().text);
    return std::nullopt;
  }
  download_log(fmt::format("{}: transfer OK, materializing {} files", req.id, got->size()));
  if (auto m = materialize_download(*got, env.models_dir, req.id); !m) {
    remove_entry(st, req.id);
    send_error(rep, m.error());
    return std::nullopt;
  }
  std::optional<fsys::path> doomed;
  {
    // The check, the rename and the erase share one lock, so a new download of this repository
    // cannot register and start filling the folder between them.
    std::lock_guard lock(st.mu);
    const bool shared = std::any_of(st.running.begin(), st.running.end(), [&](const auto& e) {
      return e.first != req.id && e.second.repo == req.repo;
    });
    if (!shared) doomed = condemn_staging(staging_root, req.repo);
    st.running.erase(req.id);
  }
  rep.emit_progress_final();
  Json p = Json::object();
  p["id"] = req.id;
  rep.send("download-done", p);
  // The slow delete runs after the event and outside the lock; the rename already took the folder
  // out of a new download's way.
  if (doomed) remove_doomed_staging(*doomed);
  return std::nullopt;
}

void run_download_thread(DownloadState& st, const DownloadEnv& env, const DownloadRequest& req,
                         const std::shared_ptr<DownloadProgressReporter>& rep) {
  const auto staging_root = env.models_dir / std::string(kStagingRoot);
  std::error_code ec;
  // Sweeps condemned folders left by an earlier run that ended before its delete. A staging root
  // that does not exist yet sets ec, which skips the loop.
  for (fsys::directory_iterator it(staging_root, ec), end; !ec && it != end; it.increment(ec)) {
    if (lossy_utf8(it->path().filename().string()).starts_with(".doomed-")) {
      remove_doomed_staging(it->path());
    }
  }
  ec.clear();
  fsys::create_directories(staging_root, ec);
  if (ec) {
    remove_entry(st, req.id);
    send_error(*rep, fmt::format("failed to create staging dir: {}", ec.message()));
    return;
  }
  auto err = run_download_worker(st, env, req, *rep, staging_root);
  if (!err) return;
  if (env.fallback) {
    // The request and the error text live on this thread, so the fallback must be done with them
    // when it returns.
    env.fallback(FallbackCall{st, *rep, req, env.models_dir, *err, env.endpoint});
    return;
  }
  remove_entry(st, req.id);
  send_error(*rep, *err);
}

}  // namespace

void remove_entry(DownloadState& st, const std::string& id) {
  std::lock_guard lock(st.mu);
  st.running.erase(id);
}

void send_error(DownloadProgressReporter& rep, const std::string& message) {
  if (rep.cancelled()) return;
  Json p = Json::object();
  p["id"] = rep.id();
  p["message"] = message;
  rep.send("download-error", p);
}

bool DownloadState::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  // The wait releases the mutex, which the ending threads need to count themselves out.
  return threads_cv.wait_for(lock, timeout, [&] { return threads == 0; });
}

std::string hub_endpoint_setting() {
  auto e = config::settings_hf_endpoint();
  return e ? *e : std::string(kDefaultHubEndpoint);
}

std::optional<std::string> hub_token_setting(platform::SecretStore& secrets) {
  if (auto t = config::settings_hf_token(secrets); t && !t->empty()) return t;
  // The variable as it stands: only a blank one is ignored.
  if (auto t = platform::env_get("HF_TOKEN"); t && !is_blank(*t)) return t;
  return std::nullopt;
}

std::expected<void, std::string> start_download(DownloadState& st, DownloadEnv env,
                                                DownloadRequest req) {
  // The id and the file names later become paths below the models folder, so both are checked
  // before anything is registered or created.
  if (auto v = models::validate_model_id(req.id); !v) return std::unexpected(v.error());
  if (auto v = validate_repo_paths(req.repo, req.files); !v) return std::unexpected(v.error());
  // An empty list would end with an empty model folder replacing the one on disk.
  if (req.files && req.files->empty()) {
    return std::unexpected(std::string("download file list is empty"));
  }
  download_log(fmt::format("{}: download_start dispatched (total={})", req.id, req.total_bytes));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto rep = std::make_shared<DownloadProgressReporter>(req.id, req.total_bytes, env.sink, cancel,
                                                        env.clock);
  // Held until the thread is counted and registered: the new thread takes the same mutex to remove
  // its entry and count down, so even one that fails at once cannot do so too early.
  std::lock_guard lock(st.mu);
  if (st.running.contains(req.id)) {
    return std::unexpected(fmt::format("a download for {} is already in progress", req.id));
  }
  // Two ids of one repository would share its staging folder, so the second is refused whatever
  // files it asks for.
  for (const auto& [other, a] : st.running) {
    if (a.repo == req.repo) {
      return std::unexpected(
          fmt::format("repo {} is already being downloaded (model {})", req.repo, other));
    }
  }
  try {
    std::thread t([&st, env = std::move(env), req, rep]() mutable {
      run_download_thread(st, env, req, rep);
      // The notify happens with the lock held, so a waiter cannot return and let the state go
      // while the condition variable is still in use.
      std::lock_guard l(st.mu);
      --st.threads;
      st.threads_cv.notify_all();
    });
    (void)pthread_setname_np(t.native_handle(), thread_name(req.id).c_str());
    // Detached on purpose: a download runs until it ends or is cancelled, and nobody waits on
    // it but the count above, which wait_idle reads (the state outlives every thread).
    t.detach();
  } catch (const std::system_error& e) {
    // Neither the count nor the entry was added yet, so there is nothing to undo.
    return std::unexpected(fmt::format("failed to spawn download thread: {}", e.what()));
  }
  ++st.threads;
  st.running.emplace(req.id, ActiveDownload{req.repo, cancel});
  return {};
}

void cancel_download(DownloadState& st, const std::string& id) {
  download_log(fmt::format("{}: download_cancel \u2014 setting the flag", id));
  std::lock_guard lock(st.mu);
  // The entry stays until the download ends, so the same id cannot be restarted before then. An
  // unknown id is ignored.
  if (auto it = st.running.find(id); it != st.running.end()) it->second.cancel->store(true);
}

std::expected<void, std::string> materialize_download(const std::vector<StagedFile>& items,
                                                      const fsys::path& models,
                                                      const std::string& id, const LinkFn& link) {
  const auto final_dir = models / id;
  const auto temp = models::swap_incoming(models, models::SwapSource::Download, id);
  // A swap a crash interrupted is settled first: its incoming folder may be the model.
  models::recover_model_swap(models, id);
  std::error_code ec;
  // Files left by an attempt that broke off must not end up in the new model.
  fsys::remove_all(temp, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(
        fmt::format("failed to clear stale temp {}: {}", path_text(temp), ec.message()));
  }
  fsys::create_directories(temp, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("failed to create temp {}: {}", path_text(temp), ec.message()));
  }
  auto drop_temp = [&] {
    std::error_code e2;
    fsys::remove_all(temp, e2);
  };
  for (const auto& it : items) {
    const auto dest = temp / it.path;
    fsys::create_directories(dest.parent_path(), ec);
    fsys::path src;
    // Links are resolved first: a hard link may be made to a symlink itself, which would dangle
    // once the staging is removed.
    if (!ec) src = fsys::canonical(it.source, ec);
    // When linking fails, for example across file systems, the file is copied, and only the copy's
    // error counts.
    if (!ec && do_link(link, src, dest)) fsys::copy_file(src, dest, ec);
    if (ec) {
      drop_temp();
      return std::unexpected(fmt::format("failed to materialize {}: {}", it.path, ec.message()));
    }
  }
  // The old folder goes aside and the new one in, each by one rename; a link there is moved,
  // never followed, so an imported model's own folder survives.
  if (auto sw = models::swap_in_model_dir(models, id, models::SwapSource::Download); !sw) {
    drop_temp();
    const auto why = sw.error().ec.message();
    if (sw.error().step == models::SwapError::Step::Aside) {
      return std::unexpected(fmt::format("failed to clear dest {}: {}", path_text(final_dir), why));
    }
    return std::unexpected(fmt::format("failed to finalize {}: {}", path_text(final_dir), why));
  }
  return {};
}

std::optional<fsys::path> condemn_staging(const fsys::path& root, const std::string& repo) {
  const auto dir = root / hub_cache_dir_name(repo);
  std::error_code ec;
  if (!fsys::exists(fsys::symlink_status(dir, ec))) return std::nullopt;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The prefix is what the sweep in run_download_thread looks for, and the time keeps repeated
  // names apart: folder x condemned at 5 ns becomes .doomed-x-5.
  const auto target =
      root / fmt::format(".doomed-{}-{}", dir.filename().string(), std::max<long long>(0, ns));
  // Renaming within one folder is quick enough to do under the registry's mutex; deleting the tree
  // is not.
  fsys::rename(dir, target, ec);
  if (!ec) return target;
  if (ec != std::errc::no_such_file_or_directory) {
    std::fprintf(stderr, "download cleanup: failed to condemn staging %s: %s\n",
                 path_text(dir).c_str(), ec.message().c_str());
  }
  return std::nullopt;
}

void remove_doomed_staging(const fsys::path& p) {
  std::error_code ec;
  fsys::remove_all(p, ec);
  // A failure is only logged, as the next download's sweep tries the folder again.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    std::fprintf(stderr, "download cleanup: failed to remove doomed staging %s: %s\n",
                 path_text(p).c_str(), ec.message().c_str());
  }
}

}  // namespace qb::download
