#pragma once
// The on-disk layout that makes downloads resumable:
//   models/.hf-cache/models--{org}--{name}/resume-revision   the commit the staging was built from
//   .../parts/{flat}.part, {flat}.part.off (u64 LE committed offset), .part.off.tmp during a commit
//   .../files/{flat}                                         complete, verified files
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qb::download {

inline constexpr std::string_view kStagingRoot = ".hf-cache";

// "org/name" -> "models--org--name".
std::string hub_cache_dir_name(std::string_view repo);
// A repository path as one file name: "/", "\" and ":" each become "__".
std::string flat_file_name(std::string_view path);

// Rewrites the marker; empties parts/ and files/ when it named another commit. True when
// the staging was cleared.
bool check_resume_revision(const std::filesystem::path& repo_dir, std::string_view repo,
                           std::string_view commit);

// The side file's name for a part file.
std::filesystem::path offset_file(const std::filesystem::path& part);
// The committed offset, trusted only when <= the part's length and <= expected; else 0.
std::uint64_t read_committed_offset(const std::filesystem::path& part, std::uint64_t expected);
// Flushes the part's data (fd), then replaces the side file atomically.
std::expected<void, std::string> commit_offset(int fd, const std::filesystem::path& part,
                                               std::uint64_t offset);
void remove_committed_offset(const std::filesystem::path& part);

}  // namespace qb::download
