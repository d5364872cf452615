#include "fit/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.hpp"

namespace qb::fit {

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  std::uint64_t want = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), max);
  // Not zero-filled: every byte kept is one read.
  // (The size is returned explicitly: libstdc++ 12 hands the operation the capacity.)
  auto len = static_cast<std::size_t>(want);
  out.resize_and_overwrite(len, [len](char*, std::size_t) { return len; });
  std::size_t got = 0;
  auto fail = [&] {
    ::close(fd);
    return std::nullopt;
  };
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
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
      return fail();
    }
    if (n == 0) break;
    out.append(more, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return out;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    if (p[i] < 0x80) {
      int32_t run = i;
      while (run < len && p[run] < 0x80) ++run;
      out.append(s.data() + i, static_cast<std::size_t>(run - i));
      i = run;
      continue;
    }
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);  // skips the maximal subpart of an ill-formed sequence
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

std::string lower_unicode(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return text::to_lower(s);
  }
  return ascii_lower(s);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace qb::fit
