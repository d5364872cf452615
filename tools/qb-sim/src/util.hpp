// Small helpers shared by every part of the simulator: knobs, scaled time, ids, files, processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbsim {

// QBSIM_* settings: a run-time overlay (set through the control API) over the environment.
// An empty value counts as unset, so "" restores the default.
class Knobs {
 public:
  static Knobs& global();
  std::optional<std::string> get(const std::string& name) const;
  std::string get_or(const std::string& name, const std::string& dflt) const;
  long long get_int(const std::string& name, long long dflt) const;
  double get_double(const std::string& name, double dflt) const;
  // nullopt removes the overlay entry (the environment applies again).
  void set(const std::string& name, std::optional<std::string> value);
  std::map<std::string, std::string> overlay() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> overlay_;
};

// QBSIM_TIME_SCALE multiplies every simulated duration (0.01 makes a 5 s job take 50 ms).
double time_scale();
std::chrono::milliseconds scaled(long long ms);
void sleep_ms(long long ms);      // literal wall-clock milliseconds
void sleep_scaled(long long ms);  // scaled by QBSIM_TIME_SCALE
uint64_t unix_ms();
std::string iso_now();
std::string new_uuid();
std::string random_hex(size_t bytes);

// Text helpers.
std::string trim(std::string_view s);
std::string ascii_lower(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
bool starts_with(std::string_view s, std::string_view p);
bool valid_utf8(std::string_view s);
std::string sanitize_utf8(std::string_view s);  // invalid bytes become U+FFFD
std::string base64_encode(std::string_view in);
std::string base64_decode(std::string_view in);
std::optional<long long> parse_ll(std::string_view s);

// Files.
std::optional<std::string> read_file(const std::string& path);
// Writes to a temporary sibling, then renames over the target.
bool write_file_atomic(const std::string& path, std::string_view data);
bool mkdirs(const std::string& path);
std::string path_basename(std::string_view path);
std::string path_dirname(std::string_view path);

// Loopback rule: 127.0.0.0/8, ::1, localhost and 0.0.0.0 (which binds 127.0.0.1) pass.
bool is_loopback_host(const std::string& host);
bool nonloopback_allowed();
std::string bind_host_for(const std::string& host);

// Processes.
struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is also the program path
  std::vector<std::string> env;   // "K=V" entries; empty means inherit
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
  bool merge_stderr = false;      // stderr into the stdout pipe
  bool kill_with_parent = false;  // PR_SET_PDEATHSIG, tied to the calling thread
  bool new_process_group = false;
};
struct Spawned {
  pid_t pid = -1;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
};
std::expected<Spawned, std::string> spawn_process(const SpawnOptions& opts);
// The environment of this process plus the knob overlay plus `extra` ("K=V").
std::vector<std::string> child_environment(const std::vector<std::string>& extra = {});
// Exit status as the daemon reports it: the exit code, or -signal.
int decode_wait_status(int status);
// Path of this executable; a copy named "qb" keeps its name because we read argv-independent /proc.
std::string self_exe();

// /proc readers.
std::vector<pid_t> process_tree(pid_t root);  // root first, then breadth-first
uint64_t process_rss_bytes(pid_t pid);
bool process_alive(pid_t pid);

}  // namespace qbsim
