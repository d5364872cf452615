#pragma once
// One file of a repository transfer: with its metadata a resumable transfer into a part file,
// checked against its digest; without, one whole request.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "download/hub_client.hpp"
#include "download/progress.hpp"
#include "download/transfer_job.hpp"

namespace qb::download {

// Shared by the file tasks of one download.
struct TransferRun {
  const TransferJob& job;
  DownloadProgressReporter& rep;
  const TransferTunables& tun;
  const HubClient& hub;
  std::string rev;  // the commit when known, else the revision
  std::filesystem::path repo_dir;
  std::atomic<bool> abort{false};
  // Bytes of the download's files so far, each byte position of a file counted once.
  std::atomic<std::uint64_t> volume{0};
  std::once_flag dirs_once{};  // for staging_dirs
  std::string dirs_error{};
  bool stopped() const { return abort.load() || rep.cancelled(); }

  // Makes the staging's parts/ and files/ folders, once for the whole run; empty, or why
  // they could not be made.
  std::string staging_dirs();

  // The most a download may hold: the expected total and a clear margin; none without a total.
  std::optional<std::uint64_t> volume_cap() const;

  // Waits d unless the download stops first; false when it stopped.
  bool wait(std::chrono::milliseconds d) const;
};

Error cancelled_error();

// meta: the file's size and digest from paths-info, when known.
std::expected<StagedFile, Error> transfer_file(TransferRun& run, const std::string& path,
                                               const FileMeta* meta);

}  // namespace qb::download
