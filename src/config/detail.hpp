#pragma once
// Shared by the documents and the key readers; not part of the module's interface.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qb::config::detail {

// The whole file as UTF-8 text; nullopt when it is missing or a folder.
// Error: "failed to read {path}: {cause}".
std::expected<std::optional<std::string>, std::string> read_text_file(
    const std::filesystem::path& path);

// A secret's stored entry. A failed lookup counts as no entry, and is remembered so that a
// later save does not delete an entry this process could not see.
std::optional<std::string> lookup_secret(std::string_view key);

}  // namespace qb::config::detail
