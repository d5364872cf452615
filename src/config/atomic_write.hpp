#pragma once
// The one writer of the back end's files: a readers sees the old or the new whole file.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qb::config {

enum class Access {
  Shared,   // files 0666 and folders 0777, less the umask
  Private,  // the user's own documents: files 0600, created folders 0700
};

// Creates the parent folders, writes a sibling "<target>.tmp.<pid>-<ns>" (created
// exclusively, flushed to disk), renames it over the target. On failure the target is
// untouched and the temporary file is removed. After the rename the folder is flushed too, so
// the replace itself survives a power cut. With Access::Private the target's own folder is
// also narrowed to 0700 when it is wider. Errors: "failed to create {dir}: {}",
// "failed to write {tmp}: {}", "failed to replace {target}: {}".
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::string_view bytes,
                                                   Access access = Access::Shared);

// Removes the "<name>.tmp.<pid>-<ns>" leftovers in a folder whose writing process is gone
// (a crash between creating and renaming them). Returns how many were removed.
int remove_stale_temporaries(const std::filesystem::path& dir);

}  // namespace qb::config
