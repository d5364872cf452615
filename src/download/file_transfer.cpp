/*
 * Brings one file of a repository into staging and returns where it lies. With metadata it streams
 * into a part file, records durable offsets on the way, checks the size and any known digest, and
 * renames the part into place; a retry or a later download resumes from the record. Without
 * metadata the hub client fetches the file whole and only the run's volume bounds it. Ordinary
 * failures are retried up to three times, with growing waits.
 */
#include "download/file_transfer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "download/checkpoint.hpp"
#include "download/digest.hpp"
#include "download/log.hpp"
#include "download/staging.hpp"
#include "platform/unique_fd.hpp"

namespace qb::download {

namespace fsys = std::filesystem;

// The bound is the expected total plus half of it or the margin, whichever is larger: a total of
// 100 gives 150 with a margin of 20 and 180 with one of 80. An unknown total (0) sets no bound.
std::optional<std::uint64_t> TransferRun::volume_cap() const {
  const auto total = rep.total_bytes.load();
  if (total == 0) return std::nullopt;
  return total + std::max(total / 2, tun.size_margin);
}

bool TransferRun::wait(std::chrono::milliseconds d) const {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (stopped()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !stopped();
}

std::string TransferRun::staging_dirs() {
  // The first caller creates the folders while others wait, then all read the same result. A
  // failure is kept for the run, not tried again.
  std::call_once(dirs_once, [this] {
    std::error_code ec;
    for (const char* d : {"parts", "files"}) {
      fsys::create_directories(repo_dir / d, ec);
      if (ec) {
        dirs_error = fmt::format("create {} dir: {}", d, ec.message());
        return;
      }
    }
  });
  return dirs_error;
}

Error cancelled_error() {
  return Error(ErrorKind::Cancelled, "cancelled");
}

namespace {

std::string errno_text() {
  return std::strerror(errno);
}

// Counts a task's byte position once: the reporter only grows past the task's high mark.
struct Counter {
  TransferRun& run;
  std::uint64_t high = 0;
  // A retry that goes over counted bytes adds nothing until it passes the mark: after at(100),
  // at(60) does nothing and at(130) adds 30.
  void at(std::uint64_t pos, bool resumed = false) {
    if (pos <= high) return;
    const auto delta = pos - high;
    high = pos;
    run.rep.done_bytes.fetch_add(delta);
    run.volume.fetch_add(delta);
    if (resumed) run.rep.resumed_bytes.fetch_add(delta);
  }
};

using TaskResult = std::expected<StagedFile, Error>;

// Feeds the digest the part's first offset bytes as they stand on disk. Empty, or why they
// could not be read.
std::string reseed_digest(int fd, std::uint64_t offset, std::size_t buffer, Sha256& sha) {
  // The digest must see the file from its first byte, so the kept part is hashed again. The last
  // read stops at the offset: with a 100-byte buffer, an offset of 250 takes full reads of 100,
  // 100 and 50.
  std::vector<char> buf(buffer);
  std::uint64_t at = 0;
  while (at < offset) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), offset - at));
    const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
    if (n < 0) return fmt::format("re-read part: {}", errno_text());
    // At end of file pread returns 0, and without this check the loop would not end.
    if (n == 0) return "part shorter than its committed offset";
    sha.update(buf.data(), static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

TaskResult transfer_whole(TransferRun& run, const std::string& path) {
  int attempts = 0;
  std::uint64_t best = 0;  // the most bytes of this file any attempt got
  while (true) {
    if (run.stopped()) return std::unexpected(cancelled_error());
    // Each attempt counts its own bytes; the emitters clamp a repeated count.
    std::uint64_t high = 0;
    std::optional<std::uint64_t> over;
    auto got = run.hub.download_whole(
        run.job.repo, path, run.rev,
        [&](std::uint64_t done) {
          if (done > high) {
            run.rep.done_bytes.fetch_add(done - high);
            high = done;
          }
          if (done > best) {
            // Only bytes past the best attempt add to the volume, so retries do not use up the
            // bound: after an attempt that got 80, one that reaches 100 adds 20. fetch_add returns
            // the old value, hence the second addition.
            const auto now = run.volume.fetch_add(done - best) + (done - best);
            best = done;
            // Without its size a file has no bound of its own: the expected total is one.
            if (auto cap = run.volume_cap(); cap && now > *cap) {
              over = now;
              return false;
            }
          }
          run.rep.emit_progress_throttled();
          return true;
        },
        &run.abort);
    if (over) {
      return std::unexpected(
          Error(fmt::format("{}: the download passed {} bytes, far more than the expected {}; "
                            "stopped",
                            path, *over, run.rep.total_bytes.load())));
    }
    if (got) return StagedFile{path, *got};
    if (run.stopped()) return std::unexpected(cancelled_error());
    if (++attempts > 3) {
      return std::unexpected(Error(fmt::format("{}: {}", path, got.error().text)));
    }
    if (!run.wait(run.tun.retry_unit * attempts)) return std::unexpected(cancelled_error());
  }
}

TaskResult transfer_with_meta(TransferRun& run, const std::string& path, const FileMeta& meta) {
  const auto parts = run.repo_dir / "parts";
  const auto files = run.repo_dir / "files";
  std::error_code ec;
  if (auto made = run.staging_dirs(); !made.empty()) return std::unexpected(made);
  const auto flat = flat_file_name(path);
  const auto final_path = files / flat;
  Counter counter{run};
  {
    // This method gives a file its final name only after its checks, so a matching size is taken
    // as complete without hashing it again.
    const auto sz = fsys::file_size(final_path, ec);
    if (!ec && sz == meta.size) {
      download_log(fmt::format("{}: already complete ({} bytes), skipping", path, meta.size));
      counter.at(meta.size, true);
      run.rep.emit_progress_now();
      return StagedFile{path, final_path};
    }
  }
  auto part = parts / flat;
  part += ".part";
  int attempts = 0;
  // Set once an offset record may exist beside the part: only then is there one to remove.
  bool recorded = false;
  bool allow_resume = true;
  // One restart is allowed when the range is ignored, outside the three counted retries. After it,
  // each further attempt in this call also starts from zero.
  bool overflow_retried = false;
  std::string failure;
  while (true) {
    if (!failure.empty()) {
      if (++attempts > 3) return std::unexpected(fmt::format("{}: {}", path, failure));
      download_log(fmt::format("{}: {} (attempt {} of 3, retrying)", path, failure, attempts));
      failure.clear();
      if (!run.wait(run.tun.retry_unit * attempts)) return std::unexpected(cancelled_error());
    }
    if (run.stopped()) return std::unexpected(cancelled_error());
    platform::UniqueFd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return std::unexpected(fmt::format("open part: {}", errno_text()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return std::unexpected(fmt::format("stat part: {}", errno_text()));
    // An empty part has nothing to resume, so its offset record is not read.
    const bool had_bytes = st.st_size > 0;
    std::uint64_t offset = allow_resume && had_bytes ? read_committed_offset(part, meta.size) : 0;
    // Bytes past the recorded offset may not be durable and are cut off: a part of 900 bytes with
    // a record of 600 keeps 600 and fetches the rest again.
    if (static_cast<std::uint64_t>(st.st_size) != offset &&
        ::ftruncate(fd.get(), static_cast<off_t>(offset)) != 0) {
      return std::unexpected(fmt::format("truncate part: {}", errno_text()));
    }
    recorded = recorded || had_bytes;
    Sha256 sha;
    if (offset > 0) {
      download_log(
          fmt::format("{}: resuming at {}/{} bytes (reseeding digest)", path, offset, meta.size));
      const auto reseed_err = reseed_digest(fd.get(), offset, run.tun.reseed_buffer, sha);
      if (!reseed_err.empty()) {
        download_log(fmt::format("{}: {}; restarting from zero", path, reseed_err));
        offset = 0;
        sha.reset();
        remove_committed_offset(part);
        if (::ftruncate(fd.get(), 0) != 0) {
          return std::unexpected(fmt::format("truncate part: {}", errno_text()));
        }
      } else {
        counter.at(offset, true);
        run.rep.emit_progress_now();
      }
    } else {
      download_log(fmt::format("{}: starting from 0/{} bytes", path, meta.size));
    }

    std::uint64_t pos = offset;
    std::uint64_t last_commit = offset;
    bool overflow = false;
    std::string werr;
    std::string cerr;
    StreamResult res{StreamEnd::Ended, {}};
    // Declared after fd and so destroyed before it: the checkpoint thread uses the raw descriptor
    // until it is joined.
    Checkpointer checkpoints(fd.get(), part);
    if (pos < meta.size) {
      res = run.hub.stream_range(
          run.job.repo, path, run.rev, pos, meta.size,
          [&](std::string_view d) {
            // The piece is refused before any of it is written. At position 900 of 1000, a piece
            // of 200 bytes shows that the endpoint is not sending the range asked for.
            if (pos + d.size() > meta.size) {
              overflow = true;
              return false;
            }
            std::size_t off = 0;
            // pwrite may take fewer bytes than asked, so the loop goes on from where it stopped.
            // pos moves only after the whole piece is written and hashed, which keeps it in step
            // with the digest.
            while (off < d.size()) {
              const ssize_t n =
                  ::pwrite(fd.get(), d.data() + off, d.size() - off, static_cast<off_t>(pos + off));
              if (n < 0) {
                if (errno == EINTR) continue;
                werr = fmt::format("write part: {}", errno_text());
                return false;
              }
              off += static_cast<std::size_t>(n);
            }
            sha.update(d.data(), d.size());
            pos += d.size();
            counter.at(pos);
            run.rep.emit_progress_throttled();
            if (pos - last_commit >= run.tun.commit_interval) {
              recorded = true;
              if (!checkpoints.request(pos)) return false;  // its error is taken below
              last_commit = pos;
            }
            return true;
          },
          &run.abort);
    }
    // This comes before each branch below that commits, closes, removes or renames the part, as a
    // checkpoint may still be using it. A write error outranks a checkpoint error.
    if (auto e = checkpoints.finish(); e && werr.empty()) {
      cerr = fmt::format("checkpoint: {}", *e);
    }
    if (overflow || res.end == StreamEnd::RangeIgnored) {
      fd.reset();
      fsys::remove(part, ec);
      remove_committed_offset(part);
      if (overflow_retried) {
        return std::unexpected(fmt::format("{}: endpoint ignores Range even from byte 0", path));
      }
      overflow_retried = true;
      allow_resume = false;
      download_log(fmt::format("{}: endpoint ignored Range; restarting from zero", path));
      continue;
    }
    // No offset is recorded after a write or checkpoint error; the retry goes back to what the
    // record holds.
    if (!werr.empty()) {
      failure = werr;
      continue;
    }
    if (!cerr.empty()) {
      failure = cerr;
      continue;
    }
    // A stop noticed only after the last byte does not cancel: unless the stream itself ended as
    // stopped, the file goes on to its check and rename.
    if (res.end == StreamEnd::Stopped || (run.stopped() && pos < meta.size)) {
      // Keep what arrived for the next download.
      (void)commit_offset(fd.get(), part, pos);
      recorded = true;
      return std::unexpected(cancelled_error());
    }
    if (res.end == StreamEnd::Error) {
      (void)commit_offset(fd.get(), part, pos);
      recorded = true;
      failure = res.text;
      continue;
    }
    if (pos < meta.size) {
      (void)commit_offset(fd.get(), part, pos);
      recorded = true;
      failure = fmt::format("stream ended at {}/{} bytes", pos, meta.size);
      continue;
    }
    // The part was cut to its offset and no write goes past the size: it holds the file.
    fd.reset();
    const auto got = sha.hex();
    if (meta.oid && *meta.oid != got) {
      // Only this attempt's bytes are distrusted: with the side file gone the retry starts
      // from zero, and a later broken stream still resumes.
      fsys::remove(part, ec);
      remove_committed_offset(part);
      // Mismatches share the count with other failures, but failure stays empty, so the retry
      // starts without the wait at the top of the loop.
      if (attempts + 1 > 3) {
        return std::unexpected(
            fmt::format("{}: checksum mismatch (expected {}, got {})", path, *meta.oid, got));
      }
      ++attempts;
      download_log(fmt::format("{}: checksum mismatch, retrying from zero", path));
      // The task's counted mark stays: the new bytes count only past it.
      continue;
    }
    fsys::rename(part, final_path, ec);
    if (ec) return std::unexpected(fmt::format("finalize {}: {}", path, ec.message()));
    // Removed after the rename: a crash in between leaves a whole file and a stray record, which
    // is not read for an empty part.
    if (recorded) remove_committed_offset(part);
    return StagedFile{path, final_path};
  }
}

}  // namespace

std::expected<StagedFile, Error> transfer_file(TransferRun& run, const std::string& path,
                                               const FileMeta* meta) {
  return meta ? transfer_with_meta(run, path, *meta) : transfer_whole(run, path);
}

}  // namespace qb::download
