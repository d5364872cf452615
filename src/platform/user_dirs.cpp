/*
 * Resolves the user's home folder and the XDG data, config and cache folders. Each XDG lookup
 * takes its variable when usable_var accepts it and otherwise appends a fixed subfolder to
 * user_home_dir, which goes from HOME to the passwd entry to the root folder. Nothing is created
 * or checked for existence here, so a caller may get a path that is not there yet.
 */
#include "platform/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "platform/env.hpp"

namespace qb::platform {
namespace {

// A variable counts when it is set, non-empty and valid UTF-8; its value is kept untrimmed.
std::optional<std::string> usable_var(const char* name) {
  auto v = env_get(name);
  if (!v || v->empty() || !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> passwd_home() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  // ERANGE means the entry did not fit, so each retry doubles the buffer: starting at 16384 bytes,
  // the sixth and last attempt has 524288.
  for (int attempt = 0; attempt < 6; ++attempt) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || *pw.pw_dir == '\0') {
      return std::nullopt;
    }
    // pw_dir points into buf, so the text is copied out before buf goes away.
    return std::string(pw.pw_dir);
  }
  return std::nullopt;
}

std::filesystem::path xdg_or(const char* var, const char* under_home) {
  if (auto v = usable_var(var)) return std::filesystem::path(*v);
  return user_home_dir() / under_home;
}

}  // namespace

std::filesystem::path user_home_dir() {
  if (auto h = usable_var("HOME")) return std::filesystem::path(*h);
  if (auto h = passwd_home()) return std::filesystem::path(*h);
  return std::filesystem::path("/");
}

std::filesystem::path xdg_data_home() {
  return xdg_or("XDG_DATA_HOME", ".local/share");
}
std::filesystem::path xdg_config_home() {
  return xdg_or("XDG_CONFIG_HOME", ".config");
}
std::filesystem::path xdg_cache_home() {
  return xdg_or("XDG_CACHE_HOME", ".cache");
}

}  // namespace qb::platform
