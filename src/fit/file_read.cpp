#include "fit/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qb::fit {

FileStamp stamp_of(const struct stat& st) {
  auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return FileStamp{static_cast<std::uint64_t>(st.st_dev),
                   static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   ns(st.st_mtim),
                   ns(st.st_ctim),
                   static_cast<std::uint32_t>(st.st_mode & S_IFMT)};
}

std::size_t FileStampHash::operator()(const FileStamp& s) const noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint64_t v : {s.dev, s.ino, s.size, static_cast<std::uint64_t>(s.mtime_ns),
                          static_cast<std::uint64_t>(s.ctime_ns), std::uint64_t{s.type}}) {
    h = (h ^ v) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  return static_cast<std::size_t>(h);
}

std::optional<RegularFile> open_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max) {
  auto file = open_regular_file(path);
  if (!file) return std::nullopt;
  int fd = file->fd.get();
  std::string out;
  std::uint64_t want = std::min<std::uint64_t>(file->size, max);
  // Not zero-filled: every byte kept is one read.
  // (The size is returned explicitly: libstdc++ 12 hands the operation the capacity.)
  auto len = static_cast<std::size_t>(want);
  out.resize_and_overwrite(len, [len](char*, std::size_t) { return len; });
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  // The file may have grown since fstat; keep reading up to max, through a small buffer so
  // the usual case (nothing more) costs one read.
  while (got == out.size() && got < max) {
    char more[4096];
    auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(max - got, sizeof more));
    ssize_t n = ::read(fd, more, ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(more, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace qb::fit
