/*
 * Turns the listen address and the access token given at start-up into checked values, or into an
 * error text for the caller to print. The token is taken from the first source present, in the
 * order flag, file, environment, and a random one is made when none is given. A source that is
 * present but bad ends the search with its error instead of falling through to the next.
 */
#include "options.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop/bridge.hpp"

namespace qb::httphost {

bool valid_token(std::string_view t) {
  if (t.empty() || t.size() > 512) return false;
  for (char c : t) {
    // Bytes from 0x80 up fail whether char is signed (negative, below 0x21) or unsigned (above
    // 0x7e).
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

std::expected<std::pair<std::string, int>, std::string> parse_listen(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("--listen wants HOST:PORT");
  std::string_view port = text.substr(colon + 1);
  int value = 0;
  // Five digits at most keep value at 99999 or less, so the sum cannot overflow before the range
  // check.
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9') digits = false;
    if (digits) value = value * 10 + (c - '0');
  }
  if (!digits || value > 65535) {
    return std::unexpected(
        fmt::format("--listen: the port must be a number from 0 to 65535, not "
                    "\"{}\"",
                    port));
  }
  // The host is passed on unchecked, even when empty: ":80" gives {"", 80}.
  return std::pair{std::string(text.substr(0, colon)), value};
}

std::expected<TokenChoice, std::string> choose_token(
    const std::optional<std::string>& flag, const std::optional<std::filesystem::path>& file,
    const std::optional<std::string>& env) {
  auto checked = [](std::string t, const char* from) -> std::expected<TokenChoice, std::string> {
    if (!valid_token(t)) {
      return std::unexpected(
          fmt::format("{}: a token is 1 to 512 printable characters, without spaces", from));
    }
    return TokenChoice{std::move(t), false};
  };
  if (flag) return checked(*flag, "--token");
  if (file) {
    const std::string shown = file->string();
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the file type
    // is checked.
    int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      return std::unexpected(fmt::format("--token-file {}: {}", shown, std::strerror(errno)));
    }
    struct stat st {};
    std::string text;
    std::string problem;
    // The checks ask the open descriptor, not the path, so they hold for the very file that is
    // read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      problem = "not a regular file";
    } else if (st.st_uid != ::geteuid()) {
      problem = "not owned by this user";
    } else if ((st.st_mode & 077) != 0) {
      problem = fmt::format("readable by others (mode {:04o}; make it 0600)", st.st_mode & 07777);
    } else {
      char buf[1024];
      ssize_t n = 0;
      // The read is bounded; a first line over 512 bytes is refused by valid_token anyway.
      while (text.size() < 4096 && (n = ::read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
      }
      if (n < 0) problem = std::strerror(errno);
    }
    ::close(fd);
    if (!problem.empty())
      return std::unexpected(fmt::format("--token-file {}: {}", shown, problem));
    // "abc\r\n" gives "abc"; an empty first line gives an empty token, which is refused.
    auto end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.resize(end);
    return checked(std::move(text), "--token-file");
  }
  if (env) return checked(*env, "QUILLBERG_HOST_TOKEN");
  auto generated = desktop::random_hex(32);
  if (!generated) return std::unexpected(fmt::format("cannot make a token: {}", generated.error()));
  return TokenChoice{std::move(*generated), true};
}

}  // namespace qb::httphost
