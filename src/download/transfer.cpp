#include "download/transfer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "download/log.hpp"
#include "download/staging.hpp"
#include "platform/unique_fd.hpp"

namespace qb::download {

using namespace qb::text;

namespace fsys = std::filesystem;

namespace {

std::string errno_text() {
  return std::strerror(errno);
}

class Sha256 {
 public:
  Sha256() { reset(); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void reset() {
    if (ctx_ == nullptr) ctx_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  }
  void update(const void* d, std::size_t n) { EVP_DigestUpdate(ctx_, d, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_ = nullptr;
};

// The digest of a streamed file, computed on a thread of its own: the receiving thread only
// copies each piece into a reused buffer, so hashing (the largest cost per byte) runs beside
// the socket reads and the writes instead of between them. Without a thread it hashes inline.
class StreamSha256 {
 public:
  StreamSha256() {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  ~StreamSha256() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  StreamSha256(const StreamSha256&) = delete;
  StreamSha256& operator=(const StreamSha256&) = delete;

  void update(const char* d, std::size_t n) {
    if (!worker_.joinable()) return sha_.update(d, n);
    std::unique_lock lk(mu_);
    if (queued_ >= kMaxQueued) {
      ++waiting_;
      room_.wait(lk, [&] { return queued_ < kMaxQueued; });
      --waiting_;
    }
    std::string piece;
    if (!spare_.empty()) {
      piece = std::move(spare_.back());
      spare_.pop_back();
    }
    piece.assign(d, n);
    queued_ += n;
    // The worker only sleeps on an empty queue: wake it only then.
    const bool wake = pieces_.empty();
    pieces_.push_back(std::move(piece));
    if (wake) cv_.notify_one();
  }
  void reset() {
    drain();
    sha_.reset();
  }
  std::string hex() {
    drain();
    return sha_.hex();
  }

 private:
  static constexpr std::size_t kMaxQueued = 8 * 1024 * 1024;
  static constexpr std::size_t kSpares = 64;

  void drain() {
    std::unique_lock lk(mu_);
    ++waiting_;
    room_.wait(lk, [&] { return pieces_.empty() && !busy_; });
    --waiting_;
  }
  void run() {
    (void)pthread_setname_np(pthread_self(), "qb-dl-hash");
    std::unique_lock lk(mu_);
    while (true) {
      cv_.wait(lk, [&] { return stop_ || !pieces_.empty(); });
      if (pieces_.empty()) return;  // stopping
      std::deque<std::string> batch;
      batch.swap(pieces_);
      busy_ = true;
      lk.unlock();
      std::size_t bytes = 0;
      for (const auto& p : batch) {
        sha_.update(p.data(), p.size());
        bytes += p.size();
      }
      lk.lock();
      busy_ = false;
      queued_ -= bytes;
      for (auto& p : batch) {
        if (spare_.size() >= kSpares) break;
        spare_.push_back(std::move(p));
      }
      if (waiting_ > 0) room_.notify_all();
    }
  }

  Sha256 sha_;  // touched by the worker only while pieces are queued or busy_
  std::mutex mu_;
  std::condition_variable cv_;    // work for the worker
  std::condition_variable room_;  // queue space, or drained
  std::deque<std::string> pieces_;
  std::vector<std::string> spare_;
  std::size_t queued_ = 0;
  int waiting_ = 0;  // callers waiting for room or for the queue to drain
  bool busy_ = false;
  bool stop_ = false;
  std::thread worker_;
};

// Checkpoints of a part file (its data made durable, then the offset recorded) on a thread
// of their own, so the stream keeps flowing while the disk catches up. One runs at a time,
// in order; a request while one runs replaces any waiting one, as the later offset covers
// the earlier. Without a thread they run inline.
class Checkpointer {
 public:
  Checkpointer(int fd, fsys::path part) : fd_(fd), part_(std::move(part)) {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  ~Checkpointer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // False once a checkpoint failed (error() says why).
  bool request(std::uint64_t pos) {
    if (!worker_.joinable()) {
      if (auto c = commit_offset(fd_, part_, pos); !c) error_ = c.error();
      return !error_;
    }
    std::lock_guard lk(mu_);
    if (error_) return false;
    pending_ = pos;
    cv_.notify_all();
    return true;
  }
  // Waits until none runs or waits; the part file may then be changed or closed.
  std::optional<std::string> finish() {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&] { return !pending_ && !busy_; });
    return error_;
  }

 private:
  void run() {
    (void)pthread_setname_np(pthread_self(), "qb-dl-commit");
    std::unique_lock lk(mu_);
    while (true) {
      cv_.wait(lk, [&] { return stop_ || pending_; });
      if (!pending_) return;  // stopping
      const auto pos = *pending_;
      pending_.reset();
      busy_ = true;
      lk.unlock();
      auto c = commit_offset(fd_, part_, pos);
      lk.lock();
      busy_ = false;
      if (!c && !error_) error_ = c.error();
      idle_.notify_all();
    }
  }

  int fd_;
  fsys::path part_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::optional<std::uint64_t> pending_;
  std::optional<std::string> error_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread worker_;
};

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool bad_part(std::string_view p) {
  return p.empty() || p == "." || p == "..";
}

template <class F>
bool each_part(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (true) {
    const auto j = s.find('/', i);
    if (!f(s.substr(i, j == std::string_view::npos ? s.size() - i : j - i))) return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

// Shared by the file tasks of one download.
struct Run {
  const TransferJob& job;
  DownloadProgressReporter& rep;
  const TransferTunables& tun;
  const HubClient& hub;
  std::string rev;  // the commit when known, else the revision
  fsys::path repo_dir;
  std::atomic<bool> abort{false};
  // Bytes of the download's files so far, each byte position of a file counted once.
  std::atomic<std::uint64_t> volume{0};

  bool stopped() const { return abort.load() || rep.cancelled(); }

  // The most a download may hold: the expected total and a clear margin; none without a total.
  std::optional<std::uint64_t> volume_cap() const {
    const auto total = rep.total_bytes.load();
    if (total == 0) return std::nullopt;
    return total + std::max(total / 2, tun.size_margin);
  }

  // Waits d unless the download stops first; false when it stopped.
  bool wait(std::chrono::milliseconds d) const {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (stopped()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stopped();
  }
};

// Counts a task's byte position once: the reporter only grows past the task's high mark.
struct Counter {
  Run& run;
  std::uint64_t high = 0;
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

Error cancelled_error() {
  return Error(ErrorKind::Cancelled, "cancelled");
}

TaskResult transfer_whole(Run& run, const std::string& path) {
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

TaskResult transfer_with_meta(Run& run, const std::string& path, const FileMeta& meta) {
  const auto parts = run.repo_dir / "parts";
  const auto files = run.repo_dir / "files";
  std::error_code ec;
  fsys::create_directories(parts, ec);
  if (ec) return std::unexpected(fmt::format("create parts dir: {}", ec.message()));
  fsys::create_directories(files, ec);
  if (ec) return std::unexpected(fmt::format("create files dir: {}", ec.message()));
  const auto flat = flat_file_name(path);
  const auto final_path = files / flat;
  Counter counter{run};
  {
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
  bool allow_resume = true;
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
    std::uint64_t offset = allow_resume ? read_committed_offset(part, meta.size) : 0;
    if (::ftruncate(fd.get(), static_cast<off_t>(offset)) != 0) {
      return std::unexpected(fmt::format("truncate part: {}", errno_text()));
    }
    StreamSha256 sha;
    if (offset > 0) {
      download_log(
          fmt::format("{}: resuming at {}/{} bytes (reseeding digest)", path, offset, meta.size));
      std::vector<char> buf(run.tun.reseed_buffer);
      std::uint64_t at = 0;
      std::string reseed_err;
      while (at < offset) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), offset - at));
        const ssize_t n = ::pread(fd.get(), buf.data(), want, static_cast<off_t>(at));
        if (n < 0) {
          reseed_err = fmt::format("re-read part: {}", errno_text());
          break;
        }
        if (n == 0) {
          reseed_err = "part shorter than its committed offset";
          break;
        }
        sha.update(buf.data(), static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
      }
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
    Checkpointer checkpoints(fd.get(), part);
    if (pos < meta.size) {
      res = run.hub.stream_range(
          run.job.repo, path, run.rev, pos, meta.size,
          [&](std::string_view d) {
            if (pos + d.size() > meta.size) {
              overflow = true;
              return false;
            }
            std::size_t off = 0;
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
              if (!checkpoints.request(pos)) return false;  // its error is taken below
              last_commit = pos;
            }
            return true;
          },
          &run.abort);
    }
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
    if (!werr.empty()) {
      failure = werr;
      continue;
    }
    if (!cerr.empty()) {
      failure = cerr;
      continue;
    }
    if (res.end == StreamEnd::Stopped || (run.stopped() && pos < meta.size)) {
      // Keep what arrived for the next download.
      (void)commit_offset(fd.get(), part, pos);
      return std::unexpected(cancelled_error());
    }
    if (res.end == StreamEnd::Error) {
      (void)commit_offset(fd.get(), part, pos);
      failure = res.text;
      continue;
    }
    if (pos < meta.size) {
      (void)commit_offset(fd.get(), part, pos);
      failure = fmt::format("stream ended at {}/{} bytes", pos, meta.size);
      continue;
    }
    fd.reset();
    {
      platform::UniqueFd w(::open(part.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
      if (!w) return std::unexpected(fmt::format("reopen part to finalize: {}", errno_text()));
      if (::ftruncate(w.get(), static_cast<off_t>(meta.size)) != 0) {
        return std::unexpected(fmt::format("truncate part: {}", errno_text()));
      }
    }
    const auto got = sha.hex();
    if (meta.oid && *meta.oid != got) {
      // Only this attempt's bytes are distrusted: with the side file gone the retry starts
      // from zero, and a later broken stream still resumes.
      fsys::remove(part, ec);
      remove_committed_offset(part);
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
    remove_committed_offset(part);
    return StagedFile{path, final_path};
  }
}

}  // namespace

std::string sha256_file(const fsys::path& p) {
  Sha256 sha;
  platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::vector<char> buf(1 << 20);
  while (true) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n <= 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(n));
  }
  return sha.hex();
}

std::expected<void, std::string> validate_repo_file_path(std::string_view path) {
  const bool ok = !path.empty() && path.front() != '/' &&
                  path.find(':') == std::string_view::npos &&
                  path.find('\\') == std::string_view::npos && !has_control(path) &&
                  each_part(path, [](std::string_view p) { return !bad_part(p); });
  if (!ok)
    return std::unexpected(
        fmt::format("invalid file path {} in download request", text::quoted(path)));
  return {};
}

std::expected<void, std::string> validate_repo_paths(
    std::string_view repo, const std::optional<std::vector<std::string>>& files) {
  const bool ok = !repo.empty() && !has_control(repo) && each_part(repo, [](std::string_view p) {
    return !bad_part(p) && p.find('\\') == std::string_view::npos &&
           p.find(':') == std::string_view::npos;
  });
  if (!ok) return std::unexpected(fmt::format("invalid repository id {}", text::quoted(repo)));
  if (files) {
    for (const auto& f : *files) {
      if (auto v = validate_repo_file_path(f); !v) return v;
    }
  }
  return {};
}

bool is_commit_hash(std::string_view rev) {
  return rev.size() == 40 && std::all_of(rev.begin(), rev.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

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
  if (is_commit_hash(revision)) commit = revision;
  std::vector<std::string> files;
  if (job.files) {
    if (job.files->empty()) return fail("download file list is empty");
    if (!commit) {
      auto info = hub->repo_info(repo, revision, cancel_flag);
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
    for (const auto& f : info->files) {
      if (auto v = validate_repo_file_path(f); !v) return fail(v.error());
    }
    files = std::move(info->files);
  }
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
  if (!files.empty() && have == files.size()) {
    download_log(
        fmt::format("{}: real size {} bytes (catalog {})", repo, sum, rep.total_bytes.load()));
    // Empty files only: the catalog's figure stays, so the bar never reads 0 of 0.
    if (sum != 0) rep.total_bytes = sum;
  }
  // Without metadata nothing is resumed, so the staging of another commit is left alone.
  if (commit && !meta.empty()) (void)check_resume_revision(repo_dir, repo, *commit);

  Run run{job, rep, tun, *hub, commit.value_or(revision), repo_dir};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<StagedFile> done;
  std::optional<Error> first_error;
  std::size_t next = 0;
  int active = 0;  // tasks holding one of the permits
  std::size_t finished_threads = 0;
  const int permits = std::max(1, tun.permits);
  const unsigned workers =
      tun.workers != 0 ? tun.workers : worker_count(std::thread::hardware_concurrency());
  const std::size_t nthreads = std::min<std::size_t>(files.size(), std::max(1u, workers));
  std::vector<std::thread> threads;
  download_log(fmt::format("{}: spawned {} file tasks", repo, files.size()));
  auto failed = [&](Error e, bool log) {
    // Under mu. The first failure ends the transfer; a task's own cancel is no failure.
    if (first_error || (e.is(ErrorKind::Cancelled) && run.stopped())) return;
    if (log) download_log(fmt::format("{}: a file task failed -> aborting: {}", repo, e.text));
    first_error = std::move(e);
    run.abort = true;
  };
  auto worker = [&] {
    (void)pthread_setname_np(pthread_self(), "qb-dl-worker");
    while (true) {
      std::size_t i = 0;
      {
        // A permit first, then the next file: files start in list order, at most `permits`
        // at once.
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return active < permits || next >= files.size(); });
        if (next >= files.size()) break;
        i = next++;
        ++active;
      }
      const auto& path = files[i];
      std::optional<TaskResult> r;
      std::optional<std::string> crash;
      if (run.stopped()) {
        download_log(fmt::format("{}: task bailed \u2014 cancel flag already set", path));
      } else {
        try {
          auto it = meta.find(path);
          r = it != meta.end() ? transfer_with_meta(run, path, it->second)
                               : transfer_whole(run, path);
        } catch (const std::exception& e) {
          crash = e.what();
        }
      }
      std::lock_guard lock(mu);
      --active;
      cv.notify_all();
      if (crash) {
        failed(Error(ErrorKind::Internal, fmt::format("download task failed: {}", *crash)), false);
      } else if (r && *r) {
        done.push_back(std::move(**r));
      } else if (r) {
        failed(std::move(r->error()), true);
      }
    }
    std::lock_guard lock(mu);
    ++finished_threads;
    cv.notify_all();
  };
  for (std::size_t t = 0; t < nthreads; ++t) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error& e) {
      if (threads.empty()) return fail(fmt::format("download task failed: {}", e.what()));
      break;  // fewer workers: the permits are shared all the same
    }
  }
  {
    std::unique_lock lock(mu);
    while (finished_threads < threads.size()) {
      cv.wait_for(lock, tun.cancel_poll);
      if (rep.cancelled()) run.abort = true;
    }
  }
  for (auto& t : threads) t.join();
  if (rep.cancelled()) return cancelled();
  if (first_error) return fail(std::move(*first_error));
  download_log(fmt::format("{}: all {} files staged", repo, done.size()));
  return done;
}

}  // namespace qb::download
