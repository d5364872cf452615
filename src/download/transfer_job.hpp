#pragma once
// What a repository transfer is given and what it gives back, shared by the transfer and
// its file tasks.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.hpp"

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
  std::shared_ptr<const net::HttpClient> http;  // the caller's, for the settings in force
};

}  // namespace qb::download
