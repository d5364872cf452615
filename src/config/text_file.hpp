#pragma once
// Reading a whole text file, as every reader of our own small files does.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qb::config {

// The whole file as UTF-8 text; nullopt when it is missing or a folder. Anything else that is
// not a regular file (a FIFO, a device, through a link too) is refused without waiting:
// "failed to read {path}: not a regular file".
// Error: "failed to read {path}: {cause}".
std::expected<std::optional<std::string>, std::string> read_text_file(
    const std::filesystem::path& path);

}  // namespace qb::config
