#pragma once
// The process environment as one locked overlay. glibc's environment is not thread-safe,
// so after start-up nothing calls setenv: reads of our own variables go through here and
// children get an explicit environment built from it.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::platform {

// Copies the process environment into the overlay (start-up; later calls do nothing
// unless reset is true, which tests use).
void env_init_from_process(bool reset = false);

std::optional<std::string> env_get(std::string_view name);
void env_set(std::string_view name, std::string_view value);
void env_unset(std::string_view name);

// Sets a variable in the process environment itself, which only the web engine's own processes
// start from: the overlay stays as the user gave it, and so does every child the program starts.
// Start-up only, before any other thread. A variable the user set already keeps its value.
void env_set_for_web_engine(const std::string& name, const std::string& value);
// The variables set that way, which a launch that starts from the process environment itself
// (a restart, the desktop's default application for a link or a folder) leaves out.
std::vector<std::string> env_web_engine_only();
// The process environment without those: "NAME=value" lines.
std::vector<std::string> env_process_as_given();

// The whole overlay, and the "NAME=value" list handed to a child process.
std::map<std::string, std::string> env_snapshot();
std::vector<std::string> env_block(const std::map<std::string, std::string>& extra = {});

// Restores a variable's previous state at scope end (tests).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace qb::platform
