#include "config/kept_copies.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "config/atomic_write.hpp"
#include "config/config_dir.hpp"

namespace qb::config {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return out;
}

// "20250102T030405.678Z": sorts as it happened, and no character a shell or a file manager
// minds.
std::string utc_stamp(std::int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return fmt::format("{}.{:03}Z", buf, ms % 1000);
}

std::int64_t now_ms() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The document's copies, oldest first (their names sort by time).
std::vector<fs::path> copies_of(const fs::path& document) {
  const std::string prefix = document.filename().string() + std::string(kUnreadableInfix);
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(document.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A writer's temporary sibling is not a copy.
    if (!name.starts_with(prefix) || name.find(".tmp.") != std::string::npos) continue;
    std::error_code ec2;
    if (it->is_regular_file(ec2)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

void KeptCopies::note(std::string_view kind, const fs::path& document, const fs::path& copy) {
  if (told_.count({document.string(), copy.string()})) return;
  for (auto& p : pending_) {
    if (p.document == document) {
      p.copy = copy;
      return;
    }
  }
  pending_.push_back({std::string(kind), document, copy});
}

std::expected<fs::path, std::string> KeptCopies::keep(std::string_view kind,
                                                      const fs::path& document,
                                                      std::string_view bytes) {
  std::lock_guard lk(mu_);
  auto copies = copies_of(document);
  fs::path copy;
  if (!copies.empty() && read_bytes(copies.back()) == bytes) {
    copy = copies.back();
  } else {
    const std::string base = document.filename().string() + std::string(kUnreadableInfix);
    const std::int64_t ms = now_ms();
    for (std::int64_t i = 0; copy.empty() && i < 1000; ++i) {
      fs::path candidate = document.parent_path() / (base + utc_stamp(ms + i));
      struct stat st {};
      if (::lstat(candidate.c_str(), &st) != 0) copy = std::move(candidate);
    }
    if (copy.empty()) {
      return std::unexpected(
          fmt::format("failed to keep a copy of {}: no free name", display_path(document)));
    }
    // Private like the document: a hand-edited settings file may hold a secret in clear.
    if (auto w = write_file_atomic(copy, bytes, Access::Private); !w) {
      return std::unexpected(
          fmt::format("failed to keep a copy of {}: {}", display_path(document), w.error()));
    }
    copies.push_back(copy);
    // The new copy is never the one to go, even with a clock set back.
    std::size_t extra =
        copies.size() > kKeptUnreadableCopies ? copies.size() - kKeptUnreadableCopies : 0;
    for (const auto& old : copies) {
      if (extra == 0) break;
      if (old == copy) continue;
      std::error_code ec;
      fs::remove(old, ec);
      --extra;
    }
  }
  note(kind, document, copy);
  return copy;
}

std::vector<UnreadableDocument> KeptCopies::take() {
  std::lock_guard lk(mu_);
  std::vector<UnreadableDocument> out = std::move(pending_);
  pending_.clear();
  for (const auto& d : out) told_.insert({d.document.string(), d.copy.string()});
  return out;
}

}  // namespace qb::config
