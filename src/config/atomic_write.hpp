#pragma once
// The one writer of the back end's files: a readers sees the old or the new whole file.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qb::config {

// Creates the parent folders, writes a sibling "<target>.tmp.<pid>-<ns>" (created
// exclusively, flushed to disk), renames it over the target. On failure the target is
// untouched and the temporary file is removed. Errors: "failed to create {dir}: {}",
// "failed to write {tmp}: {}", "failed to replace {target}: {}".
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::string_view bytes);

}  // namespace qb::config
