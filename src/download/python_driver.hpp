#pragma once
// The second route of a download: when the in-process transfer failed before any byte, the
// engine environment's Python runs a small driver script (fed on its standard input) that
// downloads with the hub's own Python client and prints aggregate byte progress:
//   "QB_PROGRESS {done} {total}" ... "QB_DONE"
// Exit 0 success, 2 usage, 3 the libraries cannot be loaded, anything else failure.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/downloads.hpp"

namespace qb::download {

// The driver script, as the interpreter reads it.
std::string_view python_driver_script();

struct PythonFallbackOptions {
  std::function<std::filesystem::path()> qb_binary;  // resolve_qb_binary
  // The settings token (else HF_TOKEN from the environment); none: no token.
  std::function<std::optional<std::string>()> token;
  // Called after a successful download whose folder holds a model the engine can warm up.
  std::function<void(const std::string& id, const std::filesystem::path& dir)> warmup;
  std::chrono::milliseconds supervise_period{200};
};

// The fallback hook for DownloadEnv.
Fallback make_python_fallback(PythonFallbackOptions opts);

// The interpreter: python3 (else python) beside the qb tool when its path names a folder,
// else the first of them on path_var (empty entries skipped: they would mean the current
// folder).
std::optional<std::filesystem::path> find_python_interpreter(const std::filesystem::path& qb,
                                                             std::string_view path_var);

// One standard-output line of the driver: done_bytes raised to done/total of scale_total.
// False when the line is no progress line.
bool apply_progress_line(DownloadProgressReporter& rep, std::string_view line,
                         std::uint64_t scale_total);

// The last 8 KiB of the driver's standard error.
class StderrTail {
 public:
  static constexpr std::size_t kLimit = 8192;
  void append(std::string_view chunk);
  std::string bytes() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// "download failed:\n" and the last 8 non-blank lines of the tail, or none when it has none.
std::optional<std::string> failure_text_from_tail(std::string_view tail);

// Removes every "*.incomplete" file below dir (links not followed); adds the removed
// files' sizes to total.
void reclaim_incomplete_partials(const std::filesystem::path& dir, std::uint64_t& total);

}  // namespace qb::download
