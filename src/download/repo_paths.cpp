/*
 * Checks the names in a download request before they become folders, files or URLs, and recognises
 * a full commit hash. Paths and repository ids are cut at each slash and refused when a piece is
 * empty or a dot name, so a joined path cannot climb out of its folder.
 */
#include "download/repo_paths.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.hpp"

namespace qb::download {

namespace {

// The cast matters where char is signed: bytes of a UTF-8 name from 0x80 up would be negative and
// count as control characters.
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool bad_part(std::string_view p) {
  return p.empty() || p == "." || p == "..";
}

// Empty pieces are passed on too: "a//b" gives "a", "" and "b", and "a/" ends with "", so bad_part
// refuses both.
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

}  // namespace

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
  // No list means the whole repository, so only the id is checked; otherwise the first bad path
  // decides the error.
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

}  // namespace qb::download
