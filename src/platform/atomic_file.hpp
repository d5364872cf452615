#pragma once
// The one atomic file writer: a reader sees the old or the new whole file, never a torn one.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qb::platform {

enum class FileAccess {
  Shared,   // files 0666 and folders 0777, less the umask
  Private,  // the user's own documents: files 0600, created folders 0700
};

enum class Durability {
  // The file is flushed before the rename and its folder after it, so the replace itself
  // survives a power cut.
  Full,
  // Only the file's data is flushed: after a crash the old or the new record is there.
  Data,
};

struct AtomicWriteOptions {
  FileAccess access = FileAccess::Shared;
  Durability durability = Durability::Full;
  // Missing parent folders are created (with Private, the target's own folder is also
  // narrowed to 0700 when it is wider); off, a missing parent fails the write.
  bool create_parents = true;
  // A fixed temporary sibling, taken over (truncated, never followed) when a crashed write
  // left it. Empty: "<target>.tmp.<pid>-<ns>", created exclusively.
  std::filesystem::path temporary{};
};

struct AtomicWriteError {
  enum class Step { CreateFolder, Write, Replace } step;
  std::filesystem::path path;  // the folder, the temporary file or the target
  std::string message;         // the system's error text
};

// "failed to <create|write|replace> <shown path>: <message>", the path as the caller shows it.
std::string describe_write_error(const AtomicWriteError& e, std::string_view shown_path);

// Writes a temporary sibling, flushes it, renames it over the target. On failure the target
// is untouched and the temporary file is removed.
std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& target,
                                                        std::string_view bytes,
                                                        const AtomicWriteOptions& options = {});

// Removes the "<name>.tmp.<pid>-<ns>" leftovers in a folder whose writing process is gone
// (a crash between creating and renaming them). Returns how many were removed.
int remove_stale_temporaries(const std::filesystem::path& dir);

}  // namespace qb::platform
