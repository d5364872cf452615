#include "fs/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/text.hpp"
#include "config/config_dir.hpp"
#include "config/settings_keys.hpp"
#include "config/text_file.hpp"
#include "platform/env.hpp"
#include "platform/unique_fd.hpp"
#include "platform/user_dirs.hpp"

namespace qb::fs {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

bool is_regular_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

ModelsDir resolve_models_dir_with_source() {
  auto env = platform::env_get("QUILLBERG_MODELS_DIR");
  if (env && !env->empty() && text::is_valid_utf8(*env)) return {*env, ModelsDirSource::Env};
  if (auto s = config::settings_models_dir()) return {*s, ModelsDirSource::Settings};
  // Below the setting: a launcher's default (the demo's folder) never hides the user's choice.
  auto fallback = platform::env_get("QUILLBERG_DEFAULT_MODELS_DIR");
  if (fallback && !fallback->empty() && text::is_valid_utf8(*fallback)) {
    return {*fallback, ModelsDirSource::Default};
  }
  return {config::home_dir() / ".quillberg" / "models", ModelsDirSource::Default};
}

std::filesystem::path resolve_models_dir() {
  return resolve_models_dir_with_source().path;
}

std::string_view models_dir_source_name(ModelsDirSource s) {
  switch (s) {
    case ModelsDirSource::Env:
      return "env";
    case ModelsDirSource::Settings:
      return "settings";
    case ModelsDirSource::Default:
      break;
  }
  return "default";
}

std::filesystem::path resolve_qb_binary() {
  auto env = platform::env_get("QUILLBERG_QB_BIN");
  if (env && text::is_valid_utf8(*env) && !text::is_blank(*env)) {
    return std::filesystem::path(*env);
  }
  if (auto rec = read_qb_bin_record(); rec && is_regular_file(*rec)) {
    return std::filesystem::path(*rec);
  }
  return std::filesystem::path("qb");
}

bool find_on_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return false;
  auto path = platform::env_get("PATH");
  if (!path || !text::is_valid_utf8(*path)) return false;
  std::string_view rest = *path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty entry is the current folder, as in execvp.
    std::string candidate = dir.empty() ? std::string(name) : fmt::format("{}/{}", dir, name);
    if (is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

bool is_qb_present() {
  auto bin = resolve_qb_binary().native();
  if (bin.find('/') != std::string::npos || bin.find('\\') != std::string::npos) {
    return is_regular_file(bin);
  }
  return find_on_path(bin);
}

std::filesystem::path qb_bin_record_path() {
  return platform::xdg_data_home() / "Quillberg" / "qb-bin.txt";
}

std::optional<std::string> read_qb_bin_record() {
  auto text = config::read_text_file(qb_bin_record_path());
  if (!text || !*text) return std::nullopt;
  std::string_view s = **text;
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (s.starts_with(kBom)) s.remove_prefix(kBom.size());
  while (true) {
    auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

std::expected<DirListing, std::string> list_directory(std::string_view path) {
  std::string asked(path);
  if (asked.empty()) {
    auto home = platform::env_get("HOME");
    asked = home && !home->empty() && text::is_valid_utf8(*home) ? *home : "/";
  }
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(asked.c_str(), nullptr), &std::free);
  if (!real) {
    int err = errno;
    return std::unexpected(fmt::format("{}: {}", config::display_path(asked), std::strerror(err)));
  }
  std::string canonical = real.get();
  std::unique_ptr<DIR, DirCloser> dir(::opendir(canonical.c_str()));
  if (!dir) {
    int err = errno;
    return std::unexpected(
        fmt::format("{}: {}", config::display_path(canonical), std::strerror(err)));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      // lstat, so a link to a folder is not listed as one.
      struct stat st {};
      is_dir = ::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    if (is_dir) names.push_back(config::display_path(std::string(n)));
  }
  // Lower-casing by fixed Unicode rules (not the process locale); stable, so names equal
  // when lower-cased keep the order of the walk.
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  for (auto& n : names) keyed.emplace_back(text::to_lower(n), std::move(n));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  DirListing out;
  out.path = config::display_path(canonical);
  if (canonical != "/") {
    out.parent = config::display_path(std::filesystem::path(canonical).parent_path());
  }
  for (auto& [key, name] : keyed) out.dirs.push_back(std::move(name));
  return out;
}

std::expected<void, std::string> write_text_file(std::string_view path, std::string_view contents) {
  const std::string target(path);
  auto fail = [&](int err) -> std::expected<void, std::string> {
    return std::unexpected(
        fmt::format("failed to write {}: {}", config::display_path(target), std::strerror(err)));
  };
  // A FIFO or a device would block the call (and the window) or take the bytes elsewhere:
  // only regular files are written. stat never opens the target, so it never waits.
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return std::unexpected(
        fmt::format("failed to write {}: not a regular file", config::display_path(target)));
  }
  // Truncated in place, not replaced: the file keeps its inode and mode (an export over a
  // file the user made private stays private, hard links see the new text), and a link is
  // written through. No folder is created. O_NONBLOCK: a FIFO put there since the stat
  // fails or opens at once instead of waiting for a reader.
  platform::UniqueFd fd(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd) return fail(errno);
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        fmt::format("failed to write {}: not a regular file", config::display_path(target)));
  }
  const char* p = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (int err = fd.close(); err != 0) return fail(err);
  return {};
}

}  // namespace qb::fs
