#pragma once
// The licence a model card's front matter declares, as the short text the list shows.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qb::models {

// README.md of dir (first 16 KiB only); absent when there is no usable license line.
std::optional<std::string> read_readme_license(const std::filesystem::path& dir);
std::optional<std::string> license_display_name(std::string_view license,
                                                std::optional<std::string_view> license_name);
bool is_unknown_license(std::string_view text);

}  // namespace qb::models
