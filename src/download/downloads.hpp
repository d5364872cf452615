#pragma once
// Model downloads: the running-download registry, the two commands and the download thread
// that transfers, materialises into models/{id} and reports the events
//   "download-progress" {id, done_bytes, total_bytes, resumed_bytes}
//   "download-done" {id}
//   "download-error" {id, message}
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "download/progress.hpp"
#include "download/transfer.hpp"
#include "platform/secrets.hpp"

namespace qb::download {

struct ActiveDownload {
  std::string repo;
  std::shared_ptr<std::atomic<bool>> cancel;
};

// Running downloads by model id. One mutex; the only work under it besides lookups is the
// retirement of a repository's staging after success.
struct DownloadState {
  std::mutex mu;
  std::map<std::string, ActiveDownload> running;
  // Download threads not yet ended (an entry can go before its thread finishes cleaning).
  int threads = 0;
  std::condition_variable threads_cv;

  // Waits until every download thread ended (tests, shutdown). False on time-out.
  bool wait_idle(std::chrono::milliseconds timeout);
};

struct DownloadRequest {
  std::string id;
  std::string repo;
  std::optional<std::string> revision;
  std::optional<std::vector<std::string>> files;
  std::uint64_t total_bytes = 0;
};

// Called when the in-process transfer failed before any byte and without cancel, with the
// in-process error; it owns the rest of the download (entry removal and the last event).
struct FallbackCall {
  DownloadState& state;
  DownloadProgressReporter& reporter;
  const DownloadRequest& req;
  const std::filesystem::path& models_dir;
  const std::string& in_process_error;
  const std::string& endpoint;  // the hub the in-process attempt used
};
using Fallback = std::function<void(const FallbackCall&)>;

struct DownloadEnv {
  std::filesystem::path models_dir;
  std::string endpoint;  // hf_endpoint or the public default
  std::optional<std::string> token;
  std::shared_ptr<const net::HttpClient> http;  // the application's Network's
  EventSink sink;
  TransferTunables tunables;
  MonoClock clock;    // the throttle's clock (tests)
  Fallback fallback;  // none: the in-process error is reported
};

// The endpoint and token from the settings and the environment (HF_TOKEN when not blank).
std::string hub_endpoint_setting();
std::optional<std::string> hub_token_setting(platform::SecretStore& secrets);

// The download's end: its entry leaves the registry; "download-error" {id, message} is
// sent unless the download was cancelled.
void remove_entry(DownloadState& state, const std::string& id);
void send_error(DownloadProgressReporter& rep, const std::string& message);

std::expected<void, std::string> start_download(DownloadState& state, DownloadEnv env,
                                                DownloadRequest req);
void cancel_download(DownloadState& state, const std::string& id);

// The link step of materialisation; none: a hard link.
using LinkFn = std::function<std::error_code(const std::filesystem::path& from,
                                             const std::filesystem::path& to)>;

// Assembles models/.materialize-{id} from the items (links, copies when linking fails),
// then swaps it in for models/{id} by renames (models/folder_swap.hpp): a crash leaves the
// old model or the new one, whole; a link there is moved and removed, never followed.
std::expected<void, std::string> materialize_download(const std::vector<StagedFile>& items,
                                                      const std::filesystem::path& models_dir,
                                                      const std::string& id,
                                                      const LinkFn& link = {});
std::optional<std::filesystem::path> condemn_staging(const std::filesystem::path& staging_root,
                                                     const std::string& repo);
void remove_doomed_staging(const std::filesystem::path& p);

}  // namespace qb::download
