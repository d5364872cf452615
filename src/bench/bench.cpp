/*
 * Runs the bandwidth benchmark and turns its JSON profile into plain records, either through a
 * child `qb bench bw` or through a daemon reached by the callbacks in DaemonBench. The two command
 * bodies at the end choose the path. Without a daemon, the child's stdout supplies progress and
 * the profile is then loaded from the cache folder; with one, the profile request or the event
 * stream carries the JSON itself. Both paths meet in parse_bench_profile and emit_bench_progress.
 * Nothing is kept between calls, and failures come back as text in std::expected.
 */
#include "bench/bench.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <system_error>

#include "common/text.hpp"
#include "config/config_dir.hpp"
#include "fs/paths.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace qb::bench {
namespace {

// The result points into v, so it lasts only as long as v does. A member that holds JSON null
// still gives a pointer; the typed readers below turn it down.
const SortedJson* member(const SortedJson& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const SortedJson& v, const char* key) {
  const SortedJson* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// Integers count as numbers, so 2 reads as 2.0, while the string "2" gives none.
std::optional<double> number_member(const SortedJson& v, const char* key) {
  const SortedJson* m = member(v, key);
  if (!m || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

// Refuses rather than converts: 5 passes, but -5 and 5.0 give none, so a count cannot wrap or be
// cut.
std::optional<std::uint64_t> json_u64(const SortedJson& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}

// Digits only, an optional leading "+"; empty, a sign alone or an overflow fails.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // Tested after one plus has gone, so "+7" gives 7 while "++7" and "+" fail.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Without the end check "12x" would pass as 12, since from_chars stops at the x without an
  // error.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads a whole file; none when it does not exist.
std::expected<std::optional<std::string>, std::string> read_file(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(std::string(std::strerror(errno)));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Splits a byte stream into lines (line feed, a carriage return before it dropped).
class LineSplitter {
 public:
  // Calls on_line for each complete line; stops early when it returns false.
  template <class F>
  bool feed(std::string_view bytes, F&& on_line) {
    // A line may arrive in pieces: "ab" calls nothing, and a following "c\n" then yields "abc".
    pending_.append(bytes);
    std::size_t start = 0;
    for (;;) {
      auto nl = pending_.find('\n', start);
      if (nl == std::string::npos) break;
      // A view into pending_, good only during the call; on_line must copy what it keeps.
      std::string_view line(pending_.data() + start, nl - start);
      start = nl + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      // Leaves the lines already handed out in pending_, so the splitter must not be used again
      // after a stop.
      if (!on_line(line)) return false;
    }
    pending_.erase(0, start);
    return true;
  }
  // The last line when the output did not end with a line feed.
  std::optional<std::string> rest() {
    if (pending_.empty()) return std::nullopt;
    std::string r = std::move(pending_);
    // A moved-from string has no promised content; clearing it makes a second call return none.
    pending_.clear();
    if (r.ends_with('\r')) r.pop_back();
    return r;
  }

 private:
  std::string pending_;
};

}  // namespace

// ---- records ----

Json to_json(const BenchProgress& p) {
  // The same member names that read_bench_progress accepts, so the object can be read back.
  Json j = Json::object();
  j["done"] = p.done;
  j["total"] = p.total;
  j["label"] = p.label;
  return j;
}

// The optional fields go through json_or_null. The three ceilings are plain numbers, and a parsed
// profile holds 0.0 where one was missing, so readers cannot tell that from a measured zero.
Json to_json(const BenchProfile& p) {
  Json j = Json::object();
  j["host"] = p.host;
  j["gpu"] = p.gpu;
  j["uuid"] = json_or_null(p.uuid);
  j["timestamp"] = json_or_null(p.timestamp);
  j["cpuStreamGbs"] = p.cpu_stream_gbs;
  j["pcieH2dGbs"] = p.pcie_h2d_gbs;
  j["pcieD2hGbs"] = p.pcie_d2h_gbs;
  j["threshold"] = p.threshold;
  Json recs = Json::array();
  for (const BenchRec& r : p.recs) {
    Json rec = Json::object();
    rec["model"] = r.model;
    rec["format"] = r.format;
    rec["cpuGbs"] = json_or_null(r.cpu_gbs);
    rec["pcieGbs"] = json_or_null(r.pcie_gbs);
    rec["ratio"] = json_or_null(r.ratio);
    rec["backend"] = r.backend;
    recs.push_back(std::move(rec));
  }
  j["recs"] = std::move(recs);
  return j;
}

// Appends without clearing, so that the dtype kernels and all workloads gather in one list. An
// entry that is not an object still adds a record: its format is set, its numbers are empty and
// its backend keeps the default.
void parse_bench_recs(std::vector<BenchRec>& out, std::string_view model, const SortedJson& v) {
  if (!v.is_object()) return;
  // SortedJson keeps members in byte order of their names.
  for (auto it = v.begin(); it != v.end(); ++it) {
    BenchRec r;
    r.model = std::string(model);
    r.format = it.key();
    r.cpu_gbs = number_member(*it, "cpu_moe_gbs");
    r.pcie_gbs = number_member(*it, "pcie_gather_gbs");
    r.ratio = number_member(*it, "ratio");
    if (auto b = string_member(*it, "recommended")) r.backend = *b;
    out.push_back(std::move(r));
  }
}

// Never reports an error: a missing or wrongly typed field takes its default, and a document that
// is not an object gives a default profile.
BenchProfile parse_bench_profile(const SortedJson& doc) {
  BenchProfile p;
  if (!doc.is_object()) return p;
  p.host = string_member(doc, "host").value_or("");
  if (const SortedJson* gpu = member(doc, "gpu"); gpu && gpu->is_object()) {
    p.gpu = string_member(*gpu, "name").value_or("");
    p.uuid = string_member(*gpu, "uuid");
  }
  p.timestamp = string_member(doc, "timestamp");
  if (const SortedJson* c = member(doc, "ceilings")) {
    p.cpu_stream_gbs = number_member(*c, "cpu_stream_read_gbs").value_or(0.0);
    p.pcie_h2d_gbs = number_member(*c, "pcie_linear_h2d_gbs").value_or(0.0);
    p.pcie_d2h_gbs = number_member(*c, "pcie_linear_d2h_gbs").value_or(0.0);
  }
  p.threshold = number_member(doc, "threshold").value_or(2.0);
  if (const SortedJson* d = member(doc, "dtype_kernels")) parse_bench_recs(p.recs, "dtype", *d);
  // The object check is needed because it.key() throws when the iterator is not over an object.
  // Each workload's name becomes the model of its records, which follow the "dtype" ones.
  if (const SortedJson* w = member(doc, "workloads"); w && w->is_object()) {
    for (auto it = w->begin(); it != w->end(); ++it) {
      if (const SortedJson* k = member(*it, "kernels")) parse_bench_recs(p.recs, it.key(), *k);
    }
  }
  return p;
}

// ---- progress ----

std::optional<BenchProgress> read_bench_progress(const SortedJson& v) {
  // Two shapes are taken: {"done":3,"total":10,"label":"x"} and [3,10,"x"]. An array of another
  // length leaves all three pointers null and gives none.
  const SortedJson *done = nullptr, *total = nullptr, *label = nullptr;
  if (v.is_object()) {
    done = member(v, "done");
    total = member(v, "total");
    label = member(v, "label");
  } else if (v.is_array() && v.size() == 3) {
    done = &v[0];
    total = &v[1];
    label = &v[2];
  }
  if (!done || !total || !label || !label->is_string()) return std::nullopt;
  auto d = json_u64(*done), t = json_u64(*total);
  if (!d || !t) return std::nullopt;
  return BenchProgress{*d, *t, label->get<std::string>()};
}

// "QBBENCH 3 10 copy to gpu" gives done 3, total 10 and label "copy to gpu". Anything that does
// not fit is none, and run_local_bench then treats it as ordinary output.
std::optional<BenchProgress> parse_progress_line(std::string_view line) {
  // At most four pieces split at single spaces; the fourth keeps the rest.
  std::string_view piece[4];
  int n = 0;
  std::string_view rest = line;
  while (n < 3) {
    auto sp = rest.find(' ');
    if (sp == std::string_view::npos) break;
    // Two spaces in a row make an empty piece, which parse_u64 refuses, so doubled spaces before
    // the label spoil the line.
    piece[n++] = rest.substr(0, sp);
    rest.remove_prefix(sp + 1);
  }
  // Three spaces are required: "QBBENCH 3 10" fails, but with a trailing space it passes with an
  // empty label.
  if (n < 3 || piece[0] != "QBBENCH") return std::nullopt;
  piece[3] = rest;
  auto done = parse_u64(piece[1]), total = parse_u64(piece[2]);
  if (!done || !total) return std::nullopt;
  return BenchProgress{*done, *total, std::string(piece[3])};
}

void emit_bench_progress(const EventSink& sink, const BenchProgress& p) {
  if (sink) sink(kProgressEvent, to_json(p));
}

void forward_bench_progress(const EventSink& sink, const SortedJson& v) {
  // A malformed progress value is dropped and does not end the run.
  if (auto p = read_bench_progress(v)) emit_bench_progress(sink, *p);
}

// ---- profile files ----

std::filesystem::path bench_cache_dir() {
  auto v = platform::env_get("XDG_CACHE_HOME");
  if (v && !v->empty() && text::is_valid_utf8(*v)) return std::filesystem::path(*v) / "quillberg";
  return config::home_dir() / ".cache" / "quillberg";
}

std::expected<std::optional<BenchProfile>, std::string> load_latest_bench_profile() {
  const auto cache = bench_cache_dir();
  std::optional<std::filesystem::path> pick;
  std::filesystem::file_time_type newest{};
  std::error_code ec;
  // A missing folder sets ec, so the loop is skipped and the fallback file is tried. An error part
  // way ends the scan with the best file found so far.
  for (auto it = std::filesystem::directory_iterator(cache / "benchbw", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A name whose only dot leads it has no extension (path::extension agrees).
    if (it->path().extension() != ".json") continue;
    std::error_code tec;
    auto t = it->last_write_time(tec);
    if (tec) continue;
    // On equal times the first one met stays, and directory order is unspecified.
    if (!pick || t > newest) {
      pick = it->path();
      newest = t;
    }
  }
  if (!pick) {
    auto fallback = cache / "benchbw.json";
    std::error_code sec;
    if (!std::filesystem::is_regular_file(fallback, sec)) return std::nullopt;
    pick = fallback;
  }
  auto text = read_file(*pick);
  if (!text)
    return std::unexpected(
        fmt::format("could not read {}: {}", config::display_path(*pick), text.error()));
  // The picked file vanished before it was opened; that counts as no profile, not as an error.
  if (!*text) return std::nullopt;
  auto doc = parse_json_strict(**text);
  if (!doc) return std::unexpected(fmt::format("benchbw.json is not valid JSON: {}", doc.error()));
  return parse_bench_profile(*doc);
}

// ---- the local child ----

std::expected<BenchProfile, std::string> run_local_bench(const std::vector<std::string>& args,
                                                         const ProgressFn& progress) {
  const auto program = fs::resolve_qb_binary();
  platform::SpawnOptions opts;
  opts.argv = {program.string(), "bench", "bw"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = platform::env_block({{"QUILLBERG_BENCH_PROGRESS", "1"}});
  opts.in = platform::Stdio::Inherit;
  opts.out = platform::Stdio::Pipe;
  // With stderr discarded, the failure text can only come from the stdout lines kept below.
  opts.err = platform::Stdio::Null;
  auto child = platform::spawn_process(opts);
  if (!child)
    return std::unexpected(fmt::format("failed to spawn `{} bench bw`: {}",
                                       config::display_path(program), child.error()));
  if (child->in_fd >= 0) ::close(child->in_fd);
  if (child->err_fd >= 0) ::close(child->err_fd);
  const int fd = child->out_fd;

  std::deque<std::string> last;  // the last 8 non-empty ordinary lines
  std::optional<std::string> read_error;
  // Returns false only for invalid UTF-8, which also sets read_error. Progress lines stay out of
  // the kept lines even when no progress callback is set.
  auto on_line = [&](std::string_view line) {
    if (!text::is_valid_utf8(line)) {
      read_error = "stream did not contain valid UTF-8";
      return false;
    }
    if (auto p = parse_progress_line(line)) {
      if (progress) progress(*p);
    } else if (!line.empty()) {
      last.emplace_back(line);
      // After ten such lines, the third to the tenth remain.
      if (last.size() > 8) last.pop_front();
    }
    return true;
  };
  LineSplitter lines;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_error = std::strerror(errno);
      break;
    }
    if (n == 0) {
      // The answer can be ignored, since the loop ends here anyway and read_error is looked at
      // afterwards.
      if (auto r = lines.rest()) on_line(*r);
      break;
    }
    if (!lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), on_line)) break;
  }
  ::close(fd);
  // Comes before the wait: the child may still be running, and waiting for it could block this
  // call.
  if (read_error) {
    // The child is left running, but never left a zombie.
    platform::reap_in_background(child->pid);
    return std::unexpected(fmt::format("bench stdout read error: {}", *read_error));
  }
  // Reached only after end of file, so the child cannot be stuck on a full pipe while it is waited
  // for.
  auto st = platform::wait_process(child->pid);
  if (!st) return std::unexpected(fmt::format("bench wait failed: {}", st.error()));
  if (st->success()) {
    // The results are not taken from stdout: the newest profile file is loaded once the child has
    // succeeded.
    auto prof = load_latest_bench_profile();
    if (!prof) return std::unexpected(prof.error());
    if (!*prof)
      return std::unexpected(std::string("bench finished but no profile file was written"));
    return std::move(**prof);
  }
  if (!last.empty()) {
    std::string joined;
    for (const auto& l : last) {
      if (!joined.empty()) joined += '\n';
      joined += l;
    }
    return std::unexpected(std::move(joined));
  }
  return std::unexpected(fmt::format("qb bench bw failed ({})", platform::exit_text(*st)));
}

// ---- the daemon ----

std::expected<std::optional<SortedJson>, std::string> daemon_bench_profile(const DaemonBench& d) {
  auto v = d.get_profile();
  if (!v) return std::unexpected(v.error());
  // JSON null is the daemon's way of having no profile, kept apart from a failed request.
  if (v->is_null()) return std::nullopt;
  return std::move(*v);
}

std::expected<SortedJson, std::string> daemon_bench_run(
    const DaemonBench& d, const std::vector<std::string>& args,
    const std::function<void(const SortedJson&)>& progress) {
  SortedJson body = SortedJson::object();
  body["args"] = args;
  std::optional<long> bad_status;
  std::optional<std::string> event;
  std::optional<SortedJson> result;
  std::optional<std::string> failure;  // ends the run
  auto on_status = [&](long status) {
    if (status >= 400) {
      bad_status = status;
      return false;  // the body of an error answer is not read
    }
    return true;
  };
  auto on_line = [&](std::string_view raw) {
    std::string_view line = raw;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!text::is_valid_utf8(line)) {
      failure = "bench stream read error: stream did not contain valid UTF-8";
      return false;
    }
    if (line.size() > 6 && line.starts_with("event: ")) {
      // Names the data lines that follow. Data before any event line matches no name below, so it
      // is parsed and then ignored.
      event = std::string(text::trim(line.substr(7)));
      return true;
    }
    // Blank lines and other fields are skipped without ending the stream.
    if (!line.starts_with("data: ")) return true;
    // Each data line is parsed by itself, so a JSON document must fit on one line.
    auto v = parse_json_strict(text::trim(line.substr(6)));
    if (!v) {
      failure = fmt::format("bad bench SSE data: {}", v.error());
      return false;
    }
    if (event == "error") {
      auto msg = string_member(*v, "message");
      failure = msg ? *msg : std::string("bench failed");
      return false;
    }
    if (event == "result") {
      // Reading goes on after a result; a later one replaces it, and a later failure still fails
      // the run.
      result = std::move(*v);
    } else if (event == "progress") {
      if (progress) progress(*v);
    }
    return true;
  };
  bool any_status = false;
  auto status_seen = [&](long s) {
    any_status = true;
    return on_status(s);
  };
  auto r = d.run_stream(body, status_seen, on_line);
  // The causes noted by the callbacks are checked before r, because a stop they asked for could
  // otherwise be reported as a plain stream error.
  if (bad_status)
    return std::unexpected(
        fmt::format("bench request failed: HTTP status {} from the daemon", *bad_status));
  if (failure) return std::unexpected(std::move(*failure));
  if (!r) {
    // Whether a status arrived separates a request that got no answer from a stream that broke
    // off.
    if (!any_status) return std::unexpected(fmt::format("bench request failed: {}", r.error()));
    return std::unexpected(fmt::format("bench stream read error: {}", r.error()));
  }
  if (!result) return std::unexpected(std::string("bench stream ended without a result"));
  return std::move(*result);
}

// ---- command bodies ----

std::expected<std::optional<BenchProfile>, std::string> bench_profile_blocking(
    const std::optional<DaemonBench>& daemon) {
  // The local cache is read only without a daemon; a daemon's error or missing profile does not
  // fall back to it.
  if (!daemon) return load_latest_bench_profile();
  auto doc = daemon_bench_profile(*daemon);
  if (!doc) return std::unexpected(doc.error());
  if (!*doc) return std::nullopt;
  return parse_bench_profile(**doc);
}

// Blocks until the run ends, with progress sent to sink meanwhile. The local path returns a parsed
// profile, while the daemon's result is still JSON and is parsed here.
std::expected<BenchProfile, std::string> bench_bw_blocking(const std::optional<DaemonBench>& daemon,
                                                           const std::vector<std::string>& args,
                                                           const EventSink& sink) {
  if (!daemon)
    return run_local_bench(args, [&](const BenchProgress& p) { emit_bench_progress(sink, p); });
  auto doc = daemon_bench_run(*daemon, args,
                              [&](const SortedJson& v) { forward_bench_progress(sink, v); });
  if (!doc) return std::unexpected(doc.error());
  return parse_bench_profile(*doc);
}

}  // namespace qb::bench
