#pragma once
// What the host is started with: the address, the token, the page folder and the limits.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qb::httphost {

// The limits told in --help.
inline constexpr std::size_t kMaxBodyBytes = 32u << 20;  // larger bodies get 413 unread
inline constexpr int kMaxEventStreams = 32;              // open GET /api/events per token
inline constexpr int kMaxConnectionThreads = 512;        // more connections wait their turn
// Connections that have not yet sent the token; past it the oldest of them is closed.
inline constexpr int kMaxUnauthenticated = 64;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;              // 0 picks a free port
  std::string token;         // required, never empty: run() refuses to start without one
  bool print_token = false;  // the address printed on standard output carries ?token=
  std::size_t max_body = kMaxBodyBytes;
  int max_event_streams = kMaxEventStreams;
  int max_unauthenticated = kMaxUnauthenticated;
  std::optional<std::filesystem::path> dist;  // page folder; else the embedded page
  // Folder holding engine/install.sh; else the program's own folder.
  std::optional<std::filesystem::path> resources;
  // Told the bound port once the server listens (else it is printed on standard output).
  std::function<void(int port)> on_listening;
};

// "HOST:PORT" with a port of digits only, 0-65535 (0 picks a free one).
std::expected<std::pair<std::string, int>, std::string> parse_listen(std::string_view text);

// A token is 1-512 printable ASCII characters, without spaces.
bool valid_token(std::string_view t);

// The token, from the first source given: --token, --token-file (a regular file owned by the
// user, not readable by others; its text up to the first line end), QUILLBERG_HOST_TOKEN; else
// a new random one (generated set).
struct TokenChoice {
  std::string token;
  bool generated = false;
};
std::expected<TokenChoice, std::string> choose_token(
    const std::optional<std::string>& flag, const std::optional<std::filesystem::path>& file,
    const std::optional<std::string>& env);

}  // namespace qb::httphost
