#pragma once
// The writer of the configuration folder's files, over the platform's atomic writer: a reader
// sees the old or the new whole file.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/atomic_file.hpp"

namespace qb::config {

using Access = platform::FileAccess;

// Creates the parent folders, writes a sibling "<target>.tmp.<pid>-<ns>" (created
// exclusively, flushed to disk), renames it over the target. On failure the target is
// untouched and the temporary file is removed. After the rename the folder is flushed too, so
// the replace itself survives a power cut. With Access::Private the target's own folder is
// also narrowed to 0700 when it is wider. Errors: "failed to create {dir}: {}",
// "failed to write {tmp}: {}", "failed to replace {target}: {}".
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::string_view bytes,
                                                   Access access = Access::Shared);

using platform::remove_stale_temporaries;

}  // namespace qb::config
