#pragma once
// The names a download may carry: the repository id, its file paths and a commit.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::download {

// The repository id and file paths a download may name (no traversal, no drive letters,
// no control characters). Error: the refusal text.
std::expected<void, std::string> validate_repo_paths(
    std::string_view repo, const std::optional<std::vector<std::string>>& files);
std::expected<void, std::string> validate_repo_file_path(std::string_view path);

bool is_commit_hash(std::string_view rev);

}  // namespace qb::download
