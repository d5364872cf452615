#pragma once
// Our client of the model hub: repository information at a revision, paths-info, and file
// bytes from the resolve endpoint (ranged or whole). Plain HTTP(S) through the shared
// client, so all hub traffic follows one proxy choice. The token goes as a sensitive header:
// never logged, dropped on a redirect to another host.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "net/http_client.hpp"

namespace qb::download {

inline constexpr std::string_view kDefaultHubEndpoint = "https://huggingface.co";

struct RepoInfo {
  std::optional<std::string> sha;  // the commit, when the hub names one
  std::vector<std::string> files;  // in the hub's order
};

struct FileMeta {
  std::uint64_t size = 0;
  std::optional<std::string> oid;  // SHA-256, lower-case, of large files
};

enum class StreamEnd {
  Ended,         // the server ended the body
  Error,         // transport or status failure (text)
  Stopped,       // the chunk callback said stop
  RangeIgnored,  // 200 to a request from start > 0, or a 206 from elsewhere; nothing delivered
};

struct StreamResult {
  StreamEnd end = StreamEnd::Ended;
  std::string text;
};

// Percent-encodes one URL segment (unreserved characters kept).
std::string encode_segment(std::string_view s);

class HubClient {
 public:
  // Errors: the endpoint is not an http(s) URL, or no client is given (the caller's: the
  // application's Network keeps the one for the settings in force).
  static std::expected<HubClient, std::string> build(std::string endpoint,
                                                     std::optional<std::string> token,
                                                     std::filesystem::path repo_staging,
                                                     std::shared_ptr<const net::HttpClient> client);

  const std::string& endpoint() const { return endpoint_; }
  bool has_token() const { return token_.has_value(); }

  // A set cancel flag ends a request within the client's poll, as kind Cancelled.
  std::expected<RepoInfo, Error> repo_info(std::string_view repo, std::string_view rev,
                                           const std::atomic<bool>* cancel) const;
  // Every failure but a cancel is a reason to fall back to un-resumable transfers.
  std::expected<std::map<std::string, FileMeta>, Error> paths_info(
      std::string_view repo, std::string_view commit, const std::vector<std::string>& paths,
      std::chrono::milliseconds timeout, const std::atomic<bool>* cancel) const;

  std::string resolve_url(std::string_view repo, std::string_view rev, std::string_view path) const;

  // The bytes [start, end) of a file, pushed to on_chunk (false stops).
  StreamResult stream_range(std::string_view repo, std::string_view path, std::string_view rev,
                            std::uint64_t start, std::uint64_t end,
                            const std::function<bool(std::string_view)>& on_chunk,
                            const std::atomic<bool>* cancel) const;

  // The whole file into {repo staging}/whole/{flat}; on_progress gets cumulative bytes, and
  // its false stops the transfer (kind Cancelled; the caller knows its own reason).
  std::expected<std::filesystem::path, Error> download_whole(
      std::string_view repo, std::string_view path, std::string_view rev,
      const std::function<bool(std::uint64_t)>& on_progress, const std::atomic<bool>* cancel) const;

 private:
  HubClient() = default;
  std::vector<net::HttpHeader> headers() const;
  std::string repo_path(std::string_view repo) const;
  std::string endpoint_;
  std::optional<std::string> token_;
  std::filesystem::path staging_;
  std::shared_ptr<const net::HttpClient> http_;
};

}  // namespace qb::download
