/*
 * Builds throwaway model directories on disk for the tests. A TempDir owns the root and removes
 * the tree when it leaves scope; the writers work on paths below it and create missing parent
 * directories first. A safetensors file starts as a length field plus header text, and may then be
 * stretched with a hole so that it looks many GiB long while storing little. Failed writes throw,
 * which ends the test before it can judge a half-made fixture.
 */
#pragma once
// Model fixtures written by the tests: texts, safetensors headers in sparse files, links.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qb::testing {

namespace stdfs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (stdfs::temp_directory_path() / "qb-models-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real name only after this call.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  // A copy would make two owners remove the same tree.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const stdfs::path& path() const { return path_; }
  stdfs::path operator/(std::string_view name) const { return path_ / std::string(name); }

 private:
  stdfs::path path_;
};

inline void write_bytes(const stdfs::path& p, std::string_view bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("write failed: " + p.string());
}
inline void write_text(const stdfs::path& p, std::string_view text) {
  write_bytes(p, text);
}

inline void make_sparse(const stdfs::path& p, std::uint64_t size) {
  stdfs::create_directories(p.parent_path());
  // No O_TRUNC: a header already written here must survive the stretching.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    throw std::runtime_error("ftruncate failed: " + p.string());
  }
  ::close(fd);
}

inline std::string le64(std::uint64_t n) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

// The 8-byte length, the header (padded with spaces to a multiple of 8, as writers do),
// then a sparse tail up to logical_size.
inline std::uint64_t write_safetensors(const stdfs::path& p, std::string header,
                                       std::uint64_t logical_size = 0, bool pad = true) {
  if (pad) {
    while (header.size() % 8 != 0) header += ' ';
  }
  // The length includes the padding: "{}" is stored as 8 bytes.
  write_bytes(p, le64(header.size()) + header);
  if (logical_size > header.size() + 8) make_sparse(p, logical_size);
  return 8 + header.size();
}

inline void symlink_to(const stdfs::path& target, const stdfs::path& link) {
  stdfs::create_directories(link.parent_path());
  stdfs::create_symlink(target, link);
}

}  // namespace qb::testing
