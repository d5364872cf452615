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
