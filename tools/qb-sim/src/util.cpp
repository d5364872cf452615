/*
 * Shared helpers for settings, time, text, files and processes. Settings come first: Knobs looks
 * in a locked in-memory overlay and then in the environment, and the time scale, the non-loopback
 * switch and the environment of children are all derived from it. Spawning builds pipes, arguments
 * and environment before it forks and hands the parent's pipe ends to the caller. Process
 * inspection reads /proc as text, so it works on Linux only and sees a snapshot that may be stale
 * by the time it is used.
 */
#include "util.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace qbsim {

Knobs& Knobs::global() {
  static Knobs k;
  return k;
}

// The overlay wins over the environment, and an empty value means unset in both. With X=5 in the
// environment and X="" in the overlay, the result is nullopt, so a variable can be hidden without
// changing the process environment.
std::optional<std::string> Knobs::get(const std::string& name) const {
  {
    std::lock_guard lk(mu_);
    auto it = overlay_.find(name);
    if (it != overlay_.end()) {
      if (it->second.empty()) return std::nullopt;
      return it->second;
    }
  }
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string Knobs::get_or(const std::string& name, const std::string& dflt) const {
  auto v = get(name);
  return v ? *v : dflt;
}

// The whole trimmed value must be a number: " 250 " gives 250, "250ms" gives the default.
long long Knobs::get_int(const std::string& name, long long dflt) const {
  auto v = get(name);
  if (!v) return dflt;
  auto n = parse_ll(trim(*v));
  return n ? *n : dflt;
}

double Knobs::get_double(const std::string& name, double dflt) const {
  auto v = get(name);
  if (!v) return dflt;
  char* end = nullptr;
  double d = std::strtod(v->c_str(), &end);
  if (end == v->c_str()) return dflt;
  return d;
}

// nullopt removes the override and lets the environment show through again; an empty string is
// stored and hides it.
void Knobs::set(const std::string& name, std::optional<std::string> value) {
  std::lock_guard lk(mu_);
  if (value)
    overlay_[name] = *value;
  else
    overlay_.erase(name);
}

std::map<std::string, std::string> Knobs::overlay() const {
  std::lock_guard lk(mu_);
  return overlay_;
}

double time_scale() {
  double s = Knobs::global().get_double("QBSIM_TIME_SCALE", 1.0);
  // Written as a negation so that NaN, which fails every comparison, also becomes 1.
  if (!(s > 0.0)) s = 1.0;
  return std::min(s, 100.0);
}

std::chrono::milliseconds scaled(long long ms) {
  if (ms <= 0) return std::chrono::milliseconds(0);
  auto v = static_cast<long long>(static_cast<double>(ms) * time_scale());
  // A positive delay never rounds down to nothing: 5 ms at scale 0.01 is 0.05, cut to 0 and raised
  // to 1 ms.
  return std::chrono::milliseconds(std::max(1LL, v));
}

void sleep_ms(long long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void sleep_scaled(long long ms) {
  std::this_thread::sleep_for(scaled(ms));
}

uint64_t unix_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string iso_now() {
  // The clock is read once so that seconds and milliseconds agree: 1500 becomes
  // 1970-01-01T00:00:01.500Z.
  uint64_t ms = unix_ms();
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

// One generator per thread, so drawing numbers needs no lock.
static std::mt19937_64& rng() {
  static thread_local std::mt19937_64 g{std::random_device{}() ^
                                        (static_cast<uint64_t>(getpid()) << 32) ^ unix_ms()};
  return g;
}

std::string random_hex(size_t bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    auto b = static_cast<unsigned>(rng()() & 0xff);
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

std::string new_uuid() {
  std::string h = random_hex(16);
  // Digit 12 carries the UUID version, 4, and digit 16 the variant, which must be 8, 9, a or b.
  h[12] = '4';
  h[16] = "89ab"[rng()() & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the end to emit the last piece. "a,,b" gives "a", "", "b", and an empty
  // input gives one empty piece.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// Length of the valid UTF-8 sequence at s[i], or 0.
static size_t utf8_seq(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xe0) == 0xc0) {
    n = 2;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3f);
  }
  // Rejects code points written in more bytes than needed, such as c0 80 for zero, as well as
  // surrogates and values above the Unicode range.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return n;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i);
    // Each bad byte becomes one three-byte U+FFFD and the scan resumes at the next byte, so valid
    // text after it survives. The result can be up to three times as long as the input.
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

static const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each three bytes form a 24-bit number cut into four 6-bit indexes; "Man" gives "TWFu". One
// leftover byte gives two characters and "==", so "M" becomes "TQ==", and two give three
// characters and "=".
std::string base64_encode(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i + 2 < in.size()) {
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
    i += 3;
  }
  if (i + 1 == in.size()) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64_decode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const char* p = std::strchr(kB64, c);
    // strchr also finds the terminator of the table, hence the separate test for '\0'. Padding,
    // line breaks and other foreign characters are skipped rather than refused.
    if (c == '=' || c == '\0' || p == nullptr) continue;
    acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
    bits += 6;
    // For "TQ==", T is 19 and Q is 16: acc is 1232 with 12 bits, and shifting out the 4 spare bits
    // leaves 77, 'M'. Old high bits may run off acc, as only the low ones are read.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::optional<long long> parse_ll(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string t(s);
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(t.c_str(), &end, 10);
  // Trailing text, a missing number and overflow (through errno, cleared above) all give nullopt,
  // so callers can tell a bad value from 0.
  if (errno != 0 || end == t.c_str() || *end != '\0') return std::nullopt;
  return v;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  // Reads to the end instead of asking for a size, which matters for /proc files, whose reported
  // size is 0.
  ss << f.rdbuf();
  return ss.str();
}

bool write_file_atomic(const std::string& path, std::string_view data) {
  // The temporary file sits beside the target because rename can't cross file systems. Readers see
  // the old content or the new, never a partial file; the pid and random part keep concurrent
  // writers apart.
  std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." + random_hex(4);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    // A write may take fewer bytes than offered, so the loop continues from where it stopped.
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool mkdirs(const std::string& path) {
  if (path.empty()) return false;
  std::string cur;
  for (size_t i = 0; i <= path.size(); ++i) {
    // Creates each prefix in turn: "/a/b" makes "/a", then "/a/b". The leading slash is skipped
    // because its prefix would be empty.
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      cur = path.substr(0, i);
      if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  // EEXIST is also reported for a plain file, so the final check makes sure the path is a
  // directory.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string path_basename(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

// Trailing slashes are ignored: "/a/b/" gives "/a", "/a" gives "/" and a bare "a" gives ".".
std::string path_dirname(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "0.0.0.0" || host == "::1" || host == "[::1]") return true;
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  return false;
}

bool nonloopback_allowed() {
  return Knobs::global().get_or("QBSIM_ALLOW_NONLOOPBACK", "") == "1";
}

std::string bind_host_for(const std::string& host) {
  if (host.empty() || host == "localhost" || host == "0.0.0.0") return "127.0.0.1";
  if (host == "[::1]") return "::1";
  return host;
}

// Later sources replace earlier ones by name: the process environment, then the overlay, then
// `extra`. The map leaves one entry per name, and entries without '=' are dropped.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : Knobs::global().overlay()) env[k] = v;
  for (auto& kv : extra) {
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// On success the caller owns the returned descriptors and must reap the pid. A program that can't
// be executed is not an error here: the child exits with 127, seen only when it is waited for.
std::expected<Spawned, std::string> spawn_process(const SpawnOptions& o) {
  if (o.argv.empty()) return std::unexpected("empty command line");
  int in_p[2] = {-1, -1}, out_p[2] = {-1, -1}, err_p[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_p, out_p, err_p})
      for (int k = 0; k < 2; ++k)
        if (p[k] >= 0) ::close(p[k]);
  };
  // Close-on-exec keeps these ends out of other children started at the same time; dup2 clears the
  // flag on the copies placed at 0 to 2.
  if ((o.pipe_stdin && ::pipe2(in_p, O_CLOEXEC) != 0) ||
      (o.pipe_stdout && ::pipe2(out_p, O_CLOEXEC) != 0) ||
      (o.pipe_stderr && !o.merge_stderr && ::pipe2(err_p, O_CLOEXEC) != 0)) {
    close_all();
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
  std::vector<char*> argv;
  for (auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // An empty list means the default environment, not an empty one. The strings must outlive the
  // fork because envp only points into them.
  std::vector<std::string> env_store = o.env.empty() ? child_environment() : o.env;
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t parent = getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    close_all();
    return std::unexpected(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    if (o.kill_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before prctl took effect, no signal will come; a parent pid that
      // differs from the one saved before the fork reveals that.
      if (getppid() != parent) _exit(127);
    }
    if (o.new_process_group) ::setpgid(0, 0);
    // The signal mask survives exec, so signals blocked in the calling thread would stay blocked
    // in the new program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(o.pipe_stdin ? in_p[0] : devnull, 0);
    ::dup2(o.pipe_stdout ? out_p[1] : devnull, 1);
    if (o.merge_stderr && o.pipe_stdout)
      ::dup2(out_p[1], 2);
    else
      ::dup2(o.pipe_stderr ? err_p[1] : devnull, 2);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent closes the child's ends; while it held a write end itself, reading the output would
  // never reach end of file.
  Spawned s;
  s.pid = pid;
  if (o.pipe_stdin) {
    ::close(in_p[0]);
    s.in_fd = in_p[1];
  }
  if (o.pipe_stdout) {
    ::close(out_p[1]);
    s.out_fd = out_p[0];
  }
  if (o.pipe_stderr && !o.merge_stderr) {
    ::close(err_p[1]);
    s.err_fd = err_p[0];
  }
  return s;
}

// Exit code 3 gives 3 and death by SIGKILL gives -9, so the sign tells the two apart.
int decode_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

std::string self_exe() {
  char buf[4096];
  // readlink adds no terminator, so one byte is kept free for it.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "qb";
  buf[n] = '\0';
  return buf;
}

static std::optional<pid_t> read_ppid(pid_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The process name stands in parentheses and may itself contain spaces or ')'. Searching from
  // the end makes "42 (a) b) S 7" yield state S and parent 7.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream ss(stat->substr(close + 1));
  std::string state;
  long long ppid = 0;
  if (!(ss >> state >> ppid)) return std::nullopt;
  return static_cast<pid_t>(ppid);
}

std::vector<pid_t> process_tree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> table;  // pid, ppid
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      auto n = parse_ll(e->d_name);
      if (!n || *n <= 0) continue;
      // A process may vanish between the listing and this read; it is then left out.
      if (auto pp = read_ppid(static_cast<pid_t>(*n)))
        table.emplace_back(static_cast<pid_t>(*n), *pp);
    }
    ::closedir(d);
  }
  std::sort(table.begin(), table.end());
  std::vector<pid_t> out{root};
  std::set<pid_t> seen{root};
  // `out` grows while it is walked, giving a breadth-first order with parents before their
  // children. The root is listed even if it no longer exists, and `seen` stops loops that a table
  // read while processes change could contain.
  for (size_t i = 0; i < out.size() && out.size() < 10000; ++i) {
    for (auto& [pid, ppid] : table)
      if (ppid == out[i] && seen.insert(pid).second) out.push_back(pid);
  }
  return out;
}

uint64_t process_rss_bytes(pid_t pid) {
  auto st = read_file("/proc/" + std::to_string(pid) + "/status");
  if (!st) return 0;
  auto pos = st->find("VmRSS:");
  if (pos == std::string::npos) return 0;
  std::istringstream ss(st->substr(pos + 6));
  unsigned long long kb = 0;
  // The kernel gives this figure in kB, so 2048 returns 2097152. A process without the field
  // counts as 0.
  ss >> kb;
  return kb * 1024ULL;
}

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  // The state letter comes two characters after the ')'. A zombie still has its /proc entry but
  // counts as dead.
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

}  // namespace qbsim
