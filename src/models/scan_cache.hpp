#pragma once
// What a scan of the models folder keeps for the next one: each model's description and each
// shard's sums, by the stamps (device, inode, size, modification and change times) of the files
// they were read from, so a rescan of an unchanged library lists the folders and stats their
// files but reads none. Only the last scan's entries are kept: those of files gone are dropped at
// each scan. Concurrent scans are safe; the last to end leaves its tables.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "models/scan.hpp"

namespace qb::models {

// What the last scan read and what it took from the one before.
struct ScanCounts {
  std::size_t described = 0;  // model folders whose files were read
  std::size_t reused = 0;     // model folders described from the last scan
  std::size_t shards_read = 0;
  std::size_t shards_reused = 0;
};

class ScanCache {
 public:
  // A file changed less than `settle` before a scan began is read but not kept: a write
  // within the file system's clock granularity could leave its stamps as they were.
  explicit ScanCache(std::chrono::nanoseconds settle = std::chrono::seconds(2));
  ~ScanCache();
  ScanCache(const ScanCache&) = delete;
  ScanCache& operator=(const ScanCache&) = delete;

  ScanCounts last_counts() const;
  // Folders and shards held for the next scan.
  std::size_t folders_kept() const;
  std::size_t shards_kept() const;

  struct Tables;

 private:
  friend std::vector<ScannedModel> scan_models(const std::filesystem::path& models_dir,
                                               ScanCache& cache);
  std::chrono::nanoseconds settle_;
  mutable std::mutex mu_;
  std::shared_ptr<const Tables> last_;
  ScanCounts counts_;
};

// scan_models_dir through the cache: the same list, reading only what changed since the
// cache's last scan.
std::vector<ScannedModel> scan_models(const std::filesystem::path& models_dir, ScanCache& cache);

}  // namespace qb::models
