/*
 * Runs a Python child process as a second way to download after the in-process transfer has
 * failed. make_python_fallback wraps run_python_fallback, which finds an interpreter, lets
 * run_driver feed it the script and supervise it, and acts on the Outcome. Meanwhile one thread
 * turns the child's output into progress, one keeps the end of its error text and one waits for
 * its exit. On each path the download's entry leaves the state before the closing error or done
 * event goes out; a cancel sends neither.
 */
#include "download/python_driver.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <thread>

#include "common/text.hpp"
#include "download/log.hpp"
#include "net/discovery.hpp"
#include "net/proxy_env.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace qb::download {

namespace fsys = std::filesystem;

namespace {

constexpr std::array<std::string_view, 2> kInterpreterNames = {"python3", "python"};
constexpr std::size_t kMaxLine = 64 * 1024;  // longer lines are no protocol lines

bool is_file(const fsys::path& p) {
  std::error_code ec;
  return fsys::is_regular_file(p, ec);  // follows links; a folder does not count
}

// Spelled out rather than taken from isspace, whose answer depends on the locale and which is
// undefined for negative char values.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The whole field must be a number: "+5" gives 5, while "+", "-5", "12x" and a value above 64 bits
// give nothing.
std::optional<std::uint64_t> parse_u64(std::string_view f) {
  if (!f.empty() && f.front() == '+') f.remove_prefix(1);
  if (f.empty() || f.front() < '0' || f.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  if (ec != std::errc{} || end != f.data() + f.size()) return std::nullopt;
  return v;
}

// Writes the whole text; a driver that closed its input early only loses the rest. The
// write happens with SIGPIPE blocked on this thread and a pending one consumed, so a test
// process (or anything not ignoring it) is never killed by it.
void write_ignoring_errors(int fd, std::string_view s) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  std::size_t off = 0;
  bool broken = false;
  while (off < s.size()) {
    const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = errno == EPIPE;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // The pending signal has to be taken before the old mask returns, or unblocking would deliver
  // it. The zero timeout makes sigtimedwait return at once when none is pending.
  if (broken) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Standard output: progress lines until the first line that is not UTF-8; the pipe is
// drained to its end either way so the driver never blocks on a full pipe.
void read_helper_progress(int fd, DownloadProgressReporter& rep, std::uint64_t scale_total) {
  std::string line;
  bool parsing = true;
  bool overlong = false;
  auto handle = [&] {
    if (!overlong) {
      std::string_view l = line;
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      // One line that is not UTF-8 ends parsing for good; the outer loop still reads, but drops
      // what it gets.
      if (!text::is_valid_utf8(l)) {
        parsing = false;
      } else {
        apply_progress_line(rep, l, scale_total);
      }
    }
    line.clear();
    overlong = false;
  };
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && parsing; ++i) {
      if (buf[i] == '\n') {
        handle();
      } else if (line.size() < kMaxLine) {
        // Past the limit the characters are dropped and the line is marked, so handle skips it
        // whole instead of parsing a cut-off start. The next newline begins a fresh line.
        line.push_back(buf[i]);
      } else {
        overlong = true;
      }
    }
  }
  // A last line without a newline is still handled when the pipe ends.
  if (parsing && !line.empty()) handle();
  ::close(fd);
}

// Takes over fd and closes it at the end, as read_helper_progress does, so the thread that starts
// it must not close it as well.
void read_helper_stderr_tail(int fd, StderrTail& tail) {
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    tail.append(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
}

// How one run ended. kind starts as Error, so an Outcome nobody filled in counts as a failure;
// files matters only for Files and text only for Error.
struct Outcome {
  enum Kind { Files, Error, Cancelled, Unavailable } kind = Error;
  std::vector<StagedFile> files;
  std::string text;
};

// Lists the regular files under root by their relative names: root/a/b.bin becomes a/b.bin.
// Entries are judged by symlink_status, so links are neither followed nor listed. A folder that
// cannot be read adds nothing and does not fail the walk.
std::vector<StagedFile> walk_download_dir(const fsys::path& root) {
  std::vector<StagedFile> out;
  std::function<void(const fsys::path&, bool)> walk = [&](const fsys::path& d, bool top) {
    std::error_code ec;
    fsys::directory_iterator it(d, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const auto& p = it->path();
      if (top && p.filename() == ".cache") continue;  // the library's own bookkeeping
      std::error_code sec;
      const auto st = it->symlink_status(sec);
      if (sec) continue;
      if (fsys::is_directory(st)) {
        walk(p, false);
      } else if (fsys::is_regular_file(st)) {
        out.push_back({text::lossy_utf8(p.lexically_relative(root).generic_string()), p});
      }
    }
  };
  walk(root, true);
  return out;
}

// With a list of files, each must exist, and the first one missing fails the whole download even
// though the driver exited well. Without a list, whatever lies in the folder is the result, and an
// empty folder is a failure.
Outcome check_output(const fsys::path& dir, const std::optional<std::vector<std::string>>& files) {
  Outcome o;
  if (files) {
    for (const auto& f : *files) {
      const auto p = dir / f;
      if (!is_file(p)) return {Outcome::Error, {}, fmt::format("download did not produce {}", f)};
      o.files.push_back({f, p});
    }
  } else {
    o.files = walk_download_dir(dir);
    if (o.files.empty()) return {Outcome::Error, {}, "download produced no files"};
  }
  o.kind = Outcome::Files;
  return o;
}

// Starts, feeds and supervises the driver; the readers are joined before it returns.
Outcome run_driver(const PythonFallbackOptions& opts, const FallbackCall& c,
                   const fsys::path& python, const fsys::path& dir) {
  const auto& req = c.req;
  DownloadProgressReporter& rep = c.reporter;
  platform::SpawnOptions cmd;
  // The "-" makes Python read its program from standard input; what follows are the script's
  // arguments: repository, target folder, revision, then the wanted files if there is a list.
  cmd.argv = {python.string(), "-", req.repo, dir.string(),
              req.revision && !req.revision->empty() ? *req.revision : "main"};
  if (req.files) cmd.argv.insert(cmd.argv.end(), req.files->begin(), req.files->end());
  // Unbuffered output lets progress lines arrive as they are printed, since Python otherwise holds
  // back output to a pipe. The encoding suits the reader, which stops parsing at the first line
  // that is not UTF-8.
  std::map<std::string, std::string> extra = {{"PYTHONUNBUFFERED", "1"},
                                              {"PYTHONIOENCODING", "utf-8"}};
  // Without a reader of its own, the token from the user's keyring.
  const auto token =
      opts.token ? opts.token() : hub_token_setting(*platform::make_libsecret_store());
  // Passed in the environment and not as an argument, because command lines show up in process
  // listings.
  if (token) extra["HF_TOKEN"] = *token;
  // The hub of the first attempt, so that an HF_ENDPOINT in our own environment cannot
  // send this one elsewhere.
  extra["HF_ENDPOINT"] = c.endpoint;
  cmd.env = platform::env_block(extra);
  net::apply_proxy_env_to_command(net::resolve_proxy_settings(), cmd);
  cmd.in = cmd.out = cmd.err = platform::Stdio::Pipe;
  cmd.group = platform::ProcessGroup::NewGroup;
  auto child = platform::spawn_process(cmd);
  if (!child)
    return {Outcome::Error, {}, fmt::format("failed to launch download helper: {}", child.error())};
  const pid_t pid = child->pid;
  StderrTail tail;
  // Read once before the reader starts, so all progress lines of this run are scaled to the same
  // total.
  const std::uint64_t scale = rep.total_bytes.load();
  std::thread out_reader;
  std::thread err_reader;
  // Starting a thread can throw. By then a started out_reader owns out_fd, so the handler closes
  // that descriptor only if the thread never began.
  try {
    out_reader = std::thread([&, fd = child->out_fd] { read_helper_progress(fd, rep, scale); });
    err_reader = std::thread([&, fd = child->err_fd] { read_helper_stderr_tail(fd, tail); });
  } catch (const std::system_error& e) {
    ::close(child->in_fd);
    if (!out_reader.joinable()) ::close(child->out_fd);
    ::close(child->err_fd);
    platform::kill_process_tree(pid);
    // Joined after the kill, which lets the reader see the end of its pipe; destroying a joinable
    // thread would terminate our process.
    if (out_reader.joinable()) out_reader.join();
    return {Outcome::Error, {}, fmt::format("failed to launch download helper: {}", e.what())};
  }
  // The readers are already running, so output is drained while the script is being written.
  // Closing the input afterwards marks its end, and only then does Python start to run the script.
  write_ignoring_errors(child->in_fd, python_driver_script());
  ::close(child->in_fd);

  // The exit is awaited on a thread of its own without reaping, so the pid stays ours to
  // signal until wait_process below.
  std::mutex mu;
  std::condition_variable cv;
  // Empty while the child runs; then its exit status, or the reason why waiting failed.
  std::optional<std::expected<platform::ExitStatus, std::string>> ended;
  std::thread waiter([&] {
    auto st = platform::wait_process_exit_keep(pid);
    std::lock_guard lk(mu);
    ended = std::move(st);
    cv.notify_all();
  });
  const auto& cancel = *rep.cancel();
  bool cancelled = false;
  {
    std::unique_lock lk(mu);
    while (!ended) {
      if (cancel.load()) {
        cancelled = true;
        break;
      }
      // Wakes at once when the child ends, otherwise after supervise_period to look at the cancel
      // flag again; that period bounds how late a cancel is noticed. An exit recorded first wins
      // over a cancel that comes later.
      cv.wait_for(lk, opts.supervise_period, [&] { return ended.has_value(); });
    }
  }
  if (cancelled) platform::signal_process_tree(pid);
  waiter.join();
  const auto st = *ended;
  // When the wait itself failed the child may still be running, and the blocking wait_process
  // below would then hang on it. Both signals come before that call because reaping frees the pid
  // for reuse.
  if (!st && !cancelled) platform::signal_process_tree(pid);
  (void)platform::wait_process(pid);
  // Joined before tail is read, so the error text is complete.
  out_reader.join();
  err_reader.join();
  if (cancelled) return {Outcome::Cancelled, {}, {}};
  if (!st)
    return {Outcome::Error, {}, fmt::format("waiting on download helper failed: {}", st.error())};
  if (st->success()) return check_output(dir, req.files);
  // Exit code 3 is how the driver reports that its libraries are missing; a child ended by a
  // signal is not taken for that.
  if (st->signal == 0 && st->code == 3) return {Outcome::Unavailable, {}, {}};
  if (auto t = failure_text_from_tail(tail.bytes())) return {Outcome::Error, {}, *t};
  return {Outcome::Error,
          {},
          fmt::format("download helper exited unsuccessfully ({})", platform::exit_text(*st))};
}

void run_python_fallback(const PythonFallbackOptions& opts, const FallbackCall& c) {
  auto& rep = c.reporter;
  const auto& id = c.req.id;
  // The default "qb" holds no slash, so the interpreter is then looked for in PATH alone.
  const fsys::path qb = opts.qb_binary ? opts.qb_binary() : fsys::path("qb");
  const auto python =
      find_python_interpreter(qb, platform::env_get("PATH").value_or(std::string()));
  if (!python) {
    download_log(fmt::format("{}: no Python interpreter for the download helper", id));
    remove_entry(c.state, id);
    // No second attempt took place, so the user gets the first one's error; the Unavailable case
    // below does the same.
    send_error(rep, c.in_process_error);
    return;
  }
  download_log(fmt::format("{}: in-process transfer failed ({}); trying the download helper", id,
                           c.in_process_error));
  const auto dir = c.models_dir / ".hf-cli" / id;
  Outcome o;
  std::error_code ec;
  fsys::create_directories(dir, ec);
  if (ec) {
    o = {Outcome::Error, {}, fmt::format("failed to create staging dir: {}", ec.message())};
  } else {
    o = run_driver(opts, c, *python, dir);
  }
  // Removes only unfinished partials after an error or a cancel; finished files stay in the
  // staging folder.
  auto reclaim = [&] {
    std::uint64_t total = 0;
    reclaim_incomplete_partials(dir, total);
    if (total > 0) {
      download_log(fmt::format("reclaimed {} bytes of orphaned .incomplete partials", total));
    }
  };
  switch (o.kind) {
    case Outcome::Error:
      reclaim();
      remove_entry(c.state, id);
      send_error(rep, o.text);
      return;
    case Outcome::Cancelled:
      reclaim();
      remove_entry(c.state, id);
      return;
    case Outcome::Unavailable:
      download_log(fmt::format("{}: the download helper's libraries are missing", id));
      remove_entry(c.state, id);
      send_error(rep, c.in_process_error);
      return;
    case Outcome::Files:
      break;
  }
  // Works from the files inside dir, so the folder may be removed only after this has succeeded;
  // on failure it is left in place.
  if (auto m = materialize_download(o.files, c.models_dir, id); !m) {
    remove_entry(c.state, id);
    send_error(rep, m.error());
    return;
  }
  // The folder goes before the entry does: a new download of the same id right after
  // download-done must not find it being deleted under it.
  fsys::remove_all(dir, ec);
  remove_entry(c.state, id);
  rep.emit_progress_final();
  const auto model_dir = c.models_dir / id;
  // Called before download-done is sent, and only if the model folder holds one of the two JSON
  // files.
  if (opts.warmup &&
      (is_file(model_dir / "quillberg_weight.json") || is_file(model_dir / "config.json"))) {
    opts.warmup(id, model_dir);
  }
  Json p = Json::object();
  p["id"] = id;
  rep.send("download-done", p);
}

}  // namespace

std::optional<fsys::path> find_python_interpreter(const fsys::path& qb, std::string_view path_var) {
  const auto& text = qb.native();
  // Folders beside the binary come first: /opt/qb/bin/qb tries /opt/qb/bin/python3, then python
  // there. A bare name says nothing about its folder, so it goes straight to PATH.
  if (text.find('/') != std::string::npos && qb.has_parent_path()) {
    for (auto name : kInterpreterNames) {
      if (auto p = qb.parent_path() / name; is_file(p)) return p;
    }
  }
  std::vector<fsys::path> dirs;
  std::size_t i = 0;
  // Empty entries are skipped, so "/a::/b" gives /a and /b, and the current folder is not searched
  // for them. The <= lets the last entry through; i then becomes size + 1 and ends the loop.
  while (i <= path_var.size()) {
    const auto j = std::min(path_var.find(':', i), path_var.size());
    if (j > i) dirs.emplace_back(std::string(path_var.substr(i, j - i)));
    i = j + 1;
  }
  // Names outside, folders inside: a python3 in the last folder is preferred to a python in the
  // first.
  for (auto name : kInterpreterNames) {
    for (const auto& d : dirs) {
      if (auto p = d / name; is_file(p)) return p;
    }
  }
  return std::nullopt;
}

// Scales the driver's own counts to our total: "QB_PROGRESS 50 200" with scale_total 1000 raises
// done to 250. Returns false and changes nothing for a line that does not fit, including one with
// a total of 0. Fields after the second are ignored.
bool apply_progress_line(DownloadProgressReporter& rep, std::string_view line,
                         std::uint64_t scale_total) {
  constexpr std::string_view kPrefix = "QB_PROGRESS ";
  if (line.size() < 12 || !line.starts_with(kPrefix)) return false;
  std::string_view rest = line.substr(kPrefix.size());
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < rest.size() && fields.size() < 2) {
    while (i < rest.size() && is_ascii_space(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !is_ascii_space(rest[j])) ++j;
    if (j > i) fields.push_back(rest.substr(i, j - i));
    i = j;
  }
  if (fields.size() < 2) return false;
  const auto done = parse_u64(fields[0]);
  const auto total = parse_u64(fields[1]);
  if (!done || !total || *total == 0) return false;
  const double scaled =
      static_cast<double>(*done) / static_cast<double>(*total) * static_cast<double>(scale_total);
  std::uint64_t v = 0;
  // The bound is 2^64; converting a double that large to uint64_t is undefined, so it is capped
  // first.
  if (scaled >= 18446744073709551616.0) {
    v = std::numeric_limits<std::uint64_t>::max();
  } else if (scaled > 0) {  // NaN and negative stay 0
    v = static_cast<std::uint64_t>(scaled);
  }
  rep.raise_done(v);
  rep.emit_progress_throttled();
  return true;
}

void StderrTail::append(std::string_view chunk) {
  std::lock_guard lk(mu_);
  buf_.append(chunk);
  // Keeps the last kLimit bytes. The cut may fall inside a character, which is why
  // failure_text_from_tail decodes lossily.
  if (buf_.size() > kLimit) buf_.erase(0, buf_.size() - kLimit);
}

std::string StderrTail::bytes() const {
  std::lock_guard lk(mu_);
  return buf_;
}

// Builds the message from the last eight lines that are not blank, or gives nothing if there are
// none, and run_driver then falls back to the exit status. The views in lines and kept point into
// t, which must outlive them.
std::optional<std::string> failure_text_from_tail(std::string_view tail) {
  const std::string t = text::lossy_utf8(tail);
  std::vector<std::string_view> lines;
  std::string_view rest = t;
  while (true) {
    const auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::vector<std::string_view> kept;
  for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < 8; ++it) {
    if (!text::is_blank(*it)) kept.push_back(*it);
  }
  if (kept.empty()) return std::nullopt;
  std::string out = "download failed:\n";
  // kept was gathered from the end backwards, so walking it in reverse restores the order in which
  // the lines were printed.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (it != kept.rbegin()) out += '\n';
    out += *it;
  }
  return out;
}

// Adds to total instead of resetting it, so the recursion sums over all subfolders. Linked folders
// are not entered, because symlink_status does not follow them.
void reclaim_incomplete_partials(const fsys::path& dir, std::uint64_t& total) {
  std::error_code ec;
  fsys::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    const auto st = it->symlink_status(sec);
    if (sec) continue;
    if (fsys::is_directory(st)) {
      reclaim_incomplete_partials(it->path(), total);
      continue;
    }
    if (it->path().extension() != ".incomplete") continue;
    std::error_code zec;
    // The size has to be read before the file is removed. A link counts as 0, and only a removal
    // that succeeded adds to total.
    const auto size = fsys::is_regular_file(st) ? fsys::file_size(it->path(), zec) : 0;
    if (fsys::remove(it->path(), sec) && !sec) total += zec ? 0 : size;
  }
}

Fallback make_python_fallback(PythonFallbackOptions opts) {
  // The closure owns the options, so they live as long as the returned Fallback and its copies.
  return [opts = std::move(opts)](const FallbackCall& c) { run_python_fallback(opts, c); };
}

}  // namespace qb::download
