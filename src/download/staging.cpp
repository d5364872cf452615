/*
 * Keeps the on-disk state that lets a later run continue a partial download. The revision check
 * ties a repository's staging folder to one commit and clears it when the commit changes, so it
 * has to run before any part is resumed. Each part file then has a side file with the byte count
 * known to be flushed: committing writes it, reading it back falls back to 0 on any doubt, and
 * removing it makes the next read start over.
 */
#include "download/staging.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/text.hpp"
#include "config/atomic_write.hpp"
#include "download/log.hpp"
#include "platform/atomic_file.hpp"

namespace qb::download {

using namespace qb::text;

namespace fsys = std::filesystem;

std::string hub_cache_dir_name(std::string_view repo) {
  std::string out = "models--";
  for (char c : repo) {
    if (c == '/') {
      out += "--";
    } else {
      out += c;
    }
  }
  return out;
}

// The mapping loses information: "a/b" and "a:b" both become "a__b", so a caller staging several
// files must refuse such clashes.
std::string flat_file_name(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' || c == '\\' || c == ':') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

void empty_dir(const fsys::path& d) {
  std::error_code ec;
  fsys::remove_all(d, ec);
}

}  // namespace

bool check_resume_revision(const fsys::path& repo_dir, std::string_view repo,
                           std::string_view commit) {
  (void)repo;
  std::error_code ec;
  fsys::create_directories(repo_dir, ec);
  const fsys::path marker = repo_dir / "resume-revision";
  std::string old;
  bool have = false;
  {
    std::ifstream in(marker, std::ios::binary);
    if (in) {
      old.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      have = is_valid_utf8(old);
    }
  }
  // A missing, blank or non-UTF-8 marker names no earlier commit: nothing is cleared and the
  // marker is just written anew.
  const std::string_view prev = have ? trim(old) : std::string_view{};
  if (have && prev == commit) return false;
  bool cleared = false;
  if (have && !prev.empty()) {
    download_log(
        fmt::format("staging for this repo was built from {}; clearing it for {}", prev, commit));
    empty_dir(repo_dir / "parts");
    empty_dir(repo_dir / "files");
    empty_dir(repo_dir / "whole");
    cleared = true;
  }
  // Written after the clearing, so a run that dies halfway still finds the old commit here and
  // clears again. A failed write is only logged.
  if (auto w = config::write_file_atomic(marker, commit); !w) download_log(w.error());
  return cleared;
}

fsys::path offset_file(const fsys::path& part) {
  fsys::path p = part;
  p += ".off";
  return p;
}

std::uint64_t read_committed_offset(const fsys::path& part, std::uint64_t expected) {
  std::error_code ec;
  const auto len = fsys::file_size(part, ec);
  if (ec) return 0;
  std::ifstream in(offset_file(part), std::ios::binary);
  if (!in) return 0;
  // One byte more than a record holds: a longer file then reads 9 bytes and is refused, as is a
  // short one.
  std::array<char, 9> buf{};
  in.read(buf.data(), 9);
  if (in.gcount() != 8) return 0;
  std::uint64_t v = 0;
  // Lowest byte first in the file, so the loop starts at the top: bytes 00 10 followed by six
  // zeros give 4096.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(buf[i]);
  if (v > len || v > expected) return 0;
  return v;
}

std::expected<void, std::string> commit_offset(int fd, const fsys::path& part,
                                               std::uint64_t offset) {
  // The data must reach the disk before the offset that counts it; otherwise a power loss could
  // leave a record vouching for bytes that were never written.
  if (::fdatasync(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  const fsys::path side = offset_file(part);
  fsys::path tmp = side;
  tmp += ".tmp";
  std::array<char, 8> b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(offset >> (8 * i));
  // The partial file is flushed above, so the record needs only its own data on disk: a lost
  // rename resumes from the older offset.
  auto w = platform::write_file_atomic(
      side, std::string_view(b.data(), b.size()),
      {.durability = platform::Durability::Data, .create_parents = false, .temporary = tmp});
  if (!w) return std::unexpected(std::move(w.error().message));
  return {};
}

void remove_committed_offset(const fsys::path& part) {
  std::error_code ec;
  const fsys::path side = offset_file(part);
  fsys::remove(side, ec);
  // A commit cut short can leave its temporary file behind, so that goes as well.
  fsys::path tmp = side;
  tmp += ".tmp";
  fsys::remove(tmp, ec);
}

}  // namespace qb::download
