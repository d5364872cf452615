/*
 * Puts a freshly assembled folder in the place of a model's folder by renames, and repairs what an
 * interrupted swap left on disk. Swap and recovery share no state in memory but one mutex: the
 * aside name itself records an unfinished swap, its source and its id. A swap first runs the
 * recovery for both sources, to settle earlier asides of that id. The directory-wide recovery
 * reads the ids back out of the aside names and hands each to the same locked routine.
 */
#include "models/folder_swap.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "models/model_id.hpp"

namespace qb::models {
namespace {

namespace stdfs = std::filesystem;

// scan_with spells out ".replaced." on its own to notice leftovers, so this text and the leading
// dot of prefix() have to change together with it.
constexpr std::string_view kAside = ".replaced";
constexpr std::string_view kConvertIndex = "quillberg_weight.json";

// One swap or recovery at a time in this process: a recovery never sees a swap half done.
// The process's own, as the folders it guards are the file system's, not an application's.
std::mutex& swap_mutex() {
  static std::mutex mu;
  return mu;
}

std::string_view prefix(SwapSource src) {
  return src == SwapSource::Download ? ".materialize-" : ".convert-";
}

stdfs::path aside_path(const stdfs::path& models, SwapSource src, std::string_view id) {
  return models / (std::string(kAside) + std::string(prefix(src)) + std::string(id));
}

// lstat, so a link counts as present even when its target is gone.
bool present(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool regular_file(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool real_dir(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The renames reach the disk before the old folder's contents are removed.
void sync_dir(const stdfs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// remove_all never follows a link, neither at the top nor inside.
void remove_tree(const stdfs::path& p) {
  std::error_code ec;
  stdfs::remove_all(p, ec);
}

// Under swap_mutex.
void recover_locked(const stdfs::path& models, SwapSource src, std::string_view id) {
  const auto aside = aside_path(models, src, id);
  if (!present(aside)) return;
  const auto target = models / std::string(id);
  std::error_code ec;
  // A swap leaves the target missing only between its two renames; with the target in place, just
  // the removal of the aside is left to do.
  if (!present(target)) {
    const auto incoming = swap_incoming(models, src, id);
    // The aside step only ever runs once the incoming folder is complete.
    const bool whole = real_dir(incoming) &&
                       (src != SwapSource::Conversion || regular_file(incoming / kConvertIndex));
    if (whole) stdfs::rename(incoming, target, ec);
    if (!whole || ec) {
      ec.clear();
      stdfs::rename(aside, target, ec);
      sync_dir(models);
      return;
    }
    sync_dir(models);
  }
  remove_tree(aside);
}

}  // namespace

stdfs::path swap_incoming(const stdfs::path& models, SwapSource src, std::string_view id) {
  return models / (std::string(prefix(src)) + std::string(id));
}

std::expected<void, SwapError> swap_in_model_dir(const stdfs::path& models, std::string_view id,
                                                 SwapSource src) {
  // The mutex is not recursive, hence recover_locked here and not recover_model_swap, which would
  // lock it again.
  std::lock_guard lock(swap_mutex());
  recover_locked(models, SwapSource::Download, id);
  recover_locked(models, SwapSource::Conversion, id);
  const auto target = models / std::string(id);
  const auto incoming = swap_incoming(models, src, id);
  const auto aside = aside_path(models, src, id);
  std::error_code ec;
  const bool had_old = present(target);
  if (had_old) {
    stdfs::rename(target, aside, ec);
    if (ec) return std::unexpected(SwapError{SwapError::Step::Aside, ec});
  }
  stdfs::rename(incoming, target, ec);
  if (ec) {
    // A separate code keeps the put-back from overwriting the move-in error the caller gets.
    std::error_code back;
    if (had_old) stdfs::rename(aside, target, back);
    return std::unexpected(SwapError{SwapError::Step::MoveIn, ec});
  }
  sync_dir(models);
  if (had_old) remove_tree(aside);
  return {};
}

void recover_model_swap(const stdfs::path& models, std::string_view id) {
  std::lock_guard lock(swap_mutex());
  recover_locked(models, SwapSource::Download, id);
  recover_locked(models, SwapSource::Conversion, id);
}

void recover_model_swaps(const stdfs::path& models) {
  // Names are gathered first and the directory closed before anything is renamed, as readdir does
  // not specify whether entries changed meanwhile are listed.
  std::vector<std::pair<SwapSource, std::string>> found;
  if (DIR* d = ::opendir(models.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (!n.starts_with(kAside)) continue;
      n.remove_prefix(kAside.size());
      for (auto src : {SwapSource::Download, SwapSource::Conversion}) {
        if (!n.starts_with(prefix(src))) continue;
        // ".replaced.convert-foo" has become ".convert-foo" here and yields Conversion and "foo".
        std::string id(n.substr(prefix(src).size()));
        if (validate_model_id(id)) found.emplace_back(src, std::move(id));
      }
    }
    ::closedir(d);
  }
  if (found.empty()) return;
  std::lock_guard lock(swap_mutex());
  for (const auto& [src, id] : found) recover_locked(models, src, id);
}

}  // namespace qb::models
