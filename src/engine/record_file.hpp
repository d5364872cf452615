#pragma once
// The engine runtime's two small records in the configuration folder (warmup.json and
// gpu-arg-probe.json): replaced through a sibling "<name>.tmp.<pid>" and a rename.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qb::engine {

// Creates the folder (failure ignored), writes the sibling, renames it over target; a
// failed rename removes the sibling. The caller holds the record's lock, as the
// temporary name is shared by every writer of the process.
bool replace_record_file(const std::filesystem::path& target, std::string_view text);
// The record's text; none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_record_file(const std::filesystem::path& target);

}  // namespace qb::engine
