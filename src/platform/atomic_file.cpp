/*
 * Replaces files through a temporary file and clears away temporaries that dead processes left.
 * write_file_atomic prepares the parent folder, then writes, flushes, closes and renames, in that
 * order; a failing stage returns an AtomicWriteError, which describe_write_error turns into text.
 * The default temporary name carries the writer's pid, and remove_stale_temporaries parses it back
 * to tell leftovers from files that may still be in use.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "platform/unique_fd.hpp"

namespace qb::platform {
namespace {

// The result only feeds temporary names, so 0 will do when the clock fails: exclusive creation
// catches a repeated name.
std::uint64_t ns_since_epoch() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped. After false,
// errno still holds the cause for the caller.
bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Like create_directories, with the mode given to every folder it creates.
std::error_code make_folders(const std::filesystem::path& dir, mode_t mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // Recurses up to the nearest existing ancestor and creates the folders on the way back down; up
  // == dir stops it at the root.
  auto up = dir.parent_path();
  if (!up.empty() && up != dir) {
    if (auto e = make_folders(up, mode)) return e;
  }
  // EEXIST may mean that another process made the folder meanwhile, so it passes here; the check
  // below then tells a folder from a file of that name.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  if (!std::filesystem::is_directory(dir, ec))
    return std::make_error_code(std::errc::not_a_directory);
  return {};
}

// Flushes the folder's entry list (the rename) to disk; a file system that cannot is no error.
void sync_folder(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

// The writer's pid in "<name>.tmp.<pid>-<ns>", or 0.
pid_t temporary_owner(const std::string& name) {
  // The last ".tmp." counts, so the target's own name may contain one too. "a.json.tmp.1234-99"
  // leaves "1234-99" and gives 1234.
  auto at = name.rfind(".tmp.");
  if (at == std::string::npos || at == 0) return 0;
  std::string_view rest = std::string_view(name).substr(at + 5);
  auto dash = rest.find('-');
  // A pid of at most nine digits keeps the sum below within a 32-bit int: 999999999 is less than
  // 2147483647.
  if (dash == 0 || dash == std::string_view::npos || dash > 9 || dash + 1 == rest.size()) return 0;
  pid_t pid = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (i == dash) continue;
    if (rest[i] < '0' || rest[i] > '9') return 0;
    if (i < dash) pid = pid * 10 + (rest[i] - '0');
  }
  return pid;
}

std::unexpected<AtomicWriteError> failure(AtomicWriteError::Step step, std::filesystem::path path,
                                          int err) {
  return std::unexpected(AtomicWriteError{step, std::move(path), std::strerror(err)});
}

}  // namespace

int remove_stale_temporaries(const std::filesystem::path& dir) {
  int removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    pid_t pid = temporary_owner(name);
    // Skips names that do not match and this process's own files, which another thread may be
    // writing. Signal 0 below delivers nothing; only ESRCH shows that the process is gone, while
    // EPERM means it runs as another user.
    if (pid <= 0 || pid == ::getpid()) continue;
    // A process that still runs may be about to rename its file.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a matching name stays, as does a
    // folder.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& target,
                                                        std::string_view bytes,
                                                        const AtomicWriteOptions& options) {
  using Step = AtomicWriteError::Step;
  const bool priv = options.access == FileAccess::Private;
  auto parent = target.parent_path();
  if (options.create_parents && !parent.empty()) {
    std::error_code ec = make_folders(parent, priv ? 0700 : 0777);
    if (ec) return std::unexpected(AtomicWriteError{Step::CreateFolder, parent, ec.message()});
    struct stat st {};
    // Only a folder owned by this user and open to group or others is narrowed: 0755 & 07700 gives
    // 0700. A failed chmod does not stop the write.
    if (priv && ::stat(parent.c_str(), &st) == 0 && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0) {
      (void)::chmod(parent.c_str(), st.st_mode & 07700);
    }
  }

  const mode_t mode = priv ? 0600 : 0666;
  std::string tmp;
  UniqueFd fd;
  if (!options.temporary.empty()) {
    // With a fixed name, keeping two writers apart is up to the caller.
    tmp = options.temporary.native();
    fd.reset(::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode));
  } else {
    // Exclusive creation: two writers (or a stale leftover) never share a temporary file.
    for (int attempt = 0; attempt < 64; ++attempt) {
      // The clock is read again for each attempt, so a retry after EEXIST normally gets a new
      // name; another error ends the loop at once.
      tmp = fmt::format("{}.tmp.{}-{}", target.native(), static_cast<long>(::getpid()),
                        ns_since_epoch());
      fd.reset(::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode));
      if (fd || errno != EEXIST) break;
    }
  }
  if (!fd) return failure(Step::Write, tmp, errno);

  // Flushed before the rename: otherwise a crash can leave an empty target on some file
  // systems, which would lose the whole file.
  bool ok = write_all(fd.get(), bytes);
  // Saved now, because the close and unlink that follow can overwrite errno.
  int err = ok ? 0 : errno;
  const bool full = options.durability == Durability::Full;
  if (ok && (full ? ::fsync(fd.get()) : ::fdatasync(fd.get())) != 0) {
    ok = false;
    err = errno;
  }
  // A close error counts only when nothing failed before it, so the first cause is the one
  // reported.
  if (int close_err = fd.close(); close_err != 0 && ok) {
    ok = false;
    err = close_err;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return failure(Step::Write, tmp, err);
  }

  // rename works only within one file system: a fixed temporary on another one fails here with
  // EXDEV and leaves the target as it was.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return failure(Step::Replace, target, err);
  }
  // For a bare file name parent is empty, and sync_folder opens "." instead.
  if (full) sync_folder(parent);
  return {};
}

// The text names shown_path and not e.path, so a Write error does not show the temporary file's
// name.
std::string describe_write_error(const AtomicWriteError& e, std::string_view shown_path) {
  const char* what = e.step == AtomicWriteError::Step::CreateFolder ? "create"
                     : e.step == AtomicWriteError::Step::Write      ? "write"
                                                                    : "replace";
  return fmt::format("failed to {} {}: {}", what, shown_path, e.message);
}

}  // namespace qb::platform
