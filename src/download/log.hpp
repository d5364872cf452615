#pragma once
// The download log: every line to standard error as "[download] {message}" and appended to
// the per-user state folder's quillberg/quillberg-download.log ($XDG_STATE_HOME, else
// ~/.local/state) as "{unix seconds} {message}". Never a token.
#include <fmt/format.h>

#include <filesystem>
#include <string_view>

namespace qb::download {

void download_log(std::string_view message);

// The log file, afresh from the environment overlay at every call (tests point
// XDG_STATE_HOME into their own folder).
std::filesystem::path download_log_path();

}  // namespace qb::download
