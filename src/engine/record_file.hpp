#pragma once
// The engine runtime's two small records in the configuration folder (warmup.json and
// gpu-arg-probe.json). They are written through config::write_file_atomic, like every other
// file of that folder.
#include <filesystem>
#include <optional>
#include <string>

namespace qb::engine {

// The record's text; none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_record_file(const std::filesystem::path& target);

}  // namespace qb::engine
