#pragma once
// The download log: every line to standard error as "[download] {message}" and appended to
// {TMPDIR or /tmp}/quillberg-download.log as "{unix seconds} {message}". Never a token.
#include <fmt/format.h>

#include <filesystem>
#include <string_view>

namespace qb::download {

void download_log(std::string_view message);

// The log file in use; tests point it into their own folder.
std::filesystem::path download_log_path();
void set_download_log_path(std::filesystem::path p);

}  // namespace qb::download
