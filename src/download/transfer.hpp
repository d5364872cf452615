#pragma once
// The in-process repository transfer: revision to commit, file list, paths-info metadata,
// then one resumable task per file, four at a time in list order.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "download/hub_client.hpp"
#include "download/progress.hpp"

namespace qb::download {

// The waits and sizes of a transfer; tests shrink them.
struct TransferTunables {
  std::uint64_t commit_interval = 32ull * 1024 * 1024;
  std::chrono::milliseconds retry_unit{500};
  std::size_t reseed_buffer = 1024 * 1024;
  std::chrono::milliseconds paths_info_timeout{20000};
  std::chrono::milliseconds cancel_poll{20};
  int permits = 4;
  unsigned workers = 0;  // threads of the transfer; 0: worker_count of the processors
  // Without every file's size the download stops once it holds this much more than the
  // expected total (or half the total when that is more).
  std::uint64_t size_margin = 64ull * 1024 * 1024;
};

// Workers of a download's transfer: 4 when unknown, else the count within 4..8.
unsigned worker_count(unsigned processors);

// A fetched file: its repository path and where its bytes are on disk.
struct StagedFile {
  std::string path;
  std::filesystem::path source;
};

struct TransferJob {
  std::string repo;
  std::optional<std::string> revision;
  std::optional<std::vector<std::string>> files;
  std::filesystem::path staging_root;  // models/.hf-cache
  std::string endpoint;
  std::optional<std::string> token;
  std::shared_ptr<const net::HttpClient> http;  // none: a client for the settings in force
};

// The repository id and file paths a download may name (no traversal, no drive letters,
// no control characters). Error: the refusal text.
std::expected<void, std::string> validate_repo_paths(
    std::string_view repo, const std::optional<std::vector<std::string>>& files);
std::expected<void, std::string> validate_repo_file_path(std::string_view path);

bool is_commit_hash(std::string_view rev);

// Items in completion order, or the failure (kind Cancelled after a cancel); the transfer
// threads are joined before it returns, and a cancel is noticed within cancel_poll, also
// while the repository information or the paths-info request is waiting.
std::expected<std::vector<StagedFile>, Error> transfer_until_cancelled(
    const TransferJob& job, DownloadProgressReporter& reporter, const TransferTunables& tun = {});

// Lower-case hex SHA-256 of a file (tests and tools).
std::string sha256_file(const std::filesystem::path& p);

}  // namespace qb::download
