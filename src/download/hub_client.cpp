/*
 * Speaks HTTP to a model hub: each request is put together from the endpoint, the encoded path
 * parts and the headers, then sent through one shared client. The metadata calls buffer a JSON
 * body, check it and turn it into plain structs. File bytes flow chunk by chunk through
 * stream_range, whose result names how the stream ended; download_whole sits on top of it and
 * gives its file the final name only after a clean end. Objects come from build, and the request
 * methods are const, so endpoint, token, staging folder and client stay as build set them.
 */
#include "download/hub_client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/timings.hpp"
#include "download/staging.hpp"
#include "platform/unique_fd.hpp"

namespace qb::download {

using namespace qb::text;

// A slash is not among the kept characters, so a revision with slashes stays one URL segment:
// refs/pr/1 becomes refs%2Fpr%2F1.
std::string encode_segment(std::string_view s) {
  return percent_encode(s, "-._~");
}

namespace {

// A path: each segment encoded, the slashes between them kept.
std::string encode_path(std::string_view p) {
  return percent_encode(p, "-._~/");
}

std::string status_text(long status, std::string_view url) {
  return fmt::format("HTTP {} for {}", status, url);
}

// "bytes a-b/n" -> a.
std::optional<std::uint64_t> content_range_start(std::string_view v) {
  v = trim(v);
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  std::uint64_t a = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), a);
  if (ec != std::errc() || p == v.data()) return std::nullopt;
  return a;
}

// A request that ended because the download was cancelled is kind Cancelled, whatever the
// library said; other failures keep the library's text.
Error transport_error(const net::HttpError& e, std::string_view prefix,
                      const std::atomic<bool>* cancel) {
  // Both parts are needed: an abort while the flag is unset, or with no flag passed, stays an
  // ordinary error with the library's text.
  if (e.kind == net::HttpErrorKind::Aborted && cancel != nullptr && cancel->load()) {
    return Error(ErrorKind::Cancelled, "cancelled");
  }
  return Error(fmt::format("{}{}", prefix, e.text));
}

}  // namespace

std::expected<HubClient, std::string> HubClient::build(
    std::string endpoint, std::optional<std::string> token, std::filesystem::path repo_staging,
    std::shared_ptr<const net::HttpClient> client) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  const auto lower = ascii_lower(endpoint);
  const bool http = lower.starts_with("http://") || lower.starts_with("https://");
  const auto host_start = endpoint.find("://");
  if (!http || host_start == std::string::npos || endpoint.size() <= host_start + 3) {
    return std::unexpected(
        fmt::format("failed to init HF client: invalid endpoint {}", text::quoted(endpoint)));
  }
  if (!client) return std::unexpected(std::string("failed to init HF client: no HTTP client"));
  HubClient c;
  c.endpoint_ = std::move(endpoint);
  c.token_ = std::move(token);
  c.staging_ = std::move(repo_staging);
  c.http_ = std::move(client);
  return c;
}

// Built afresh for each request, so callers may append their own headers. Without a token the list
// is empty and the request goes out anonymously.
std::vector<net::HttpHeader> HubClient::headers() const {
  std::vector<net::HttpHeader> h;
  if (token_) h.push_back({"Authorization", "Bearer " + *token_, true});
  return h;
}

std::string HubClient::repo_path(std::string_view repo) const {
  return encode_path(repo);
}

std::string HubClient::resolve_url(std::string_view repo, std::string_view rev,
                                   std::string_view path) const {
  // Repository and path keep their slashes, the revision does not: repo a/b, revision main and
  // path sub/x.bin give {endpoint}/a/b/resolve/main/sub/x.bin.
  return fmt::format("{}/{}/resolve/{}/{}", endpoint_, repo_path(repo), encode_segment(rev),
                     encode_path(path));
}

// The checks run from the most specific to the most general, and their order decides which message
// the user sees. Only a 2xx answer gets as far as the JSON parser.
std::expected<RepoInfo, Error> HubClient::repo_info(std::string_view repo, std::string_view rev,
                                                    const std::atomic<bool>* cancel) const {
  net::HttpRequest r;
  r.url =
      fmt::format("{}/api/models/{}/revision/{}", endpoint_, repo_path(repo), encode_segment(rev));
  r.headers = headers();
  r.cancel = cancel;
  r.timeout = std::chrono::seconds(30);
  auto resp = http_->send(r);
  if (!resp) return std::unexpected(transport_error(resp.error(), "", cancel));
  // Tested before any status: a refusal by the proxy carries a status too, and would otherwise be
  // read as the hub's answer about the repository.
  if (resp->proxy_refused) {
    return std::unexpected(
        Error(net::proxy_refusal_text(http_->proxy_name().value_or(""), resp->status)));
  }
  // The hub answers a repository that does not exist with 401 too (so as not to tell it
  // from a private one it would not show); its error code tells them apart.
  const auto code = resp->status >= 400 ? resp->header("X-Error-Code").value_or("") : "";
  if (code == "RepoNotFound") {
    return std::unexpected(fmt::format("HTTP {}: repository {} not found", resp->status, repo));
  }
  if (code == "RevisionNotFound") {
    return std::unexpected(
        fmt::format("HTTP {}: revision {} of repository {} not found", resp->status, rev, repo));
  }
  // Reached only when neither error code above matched, so a 401 for a repository reported as
  // RepoNotFound does not end up asking for a token.
  if (resp->status == 401 || resp->status == 403) {
    return std::unexpected(fmt::format(
        "HTTP {}: repository {} is gated or private (a token may be needed)", resp->status, repo));
  }
  if (resp->status == 404) {
    return std::unexpected(
        fmt::format("HTTP 404: repository {} or revision {} not found", repo, rev));
  }
  if (resp->status < 200 || resp->status >= 300) {
    return std::unexpected(status_text(resp->status, r.url));
  }
  auto doc = parse_json_strict(resp->body);
  if (!doc || !doc->is_object())
    return std::unexpected(Error("repository information is not a JSON object"));
  RepoInfo info;
  // A missing or non-string sha is no failure: info.sha stays empty and the caller has to do
  // without a commit.
  if (auto it = doc->find("sha"); it != doc->end() && it->is_string()) {
    info.sha = it->get<std::string>();
  }
  if (auto it = doc->find("siblings"); it != doc->end() && it->is_array()) {
    for (const auto& s : *it) {
      // Entries of an unexpected shape are skipped one by one; the rest of the list still counts.
      if (!s.is_object()) continue;
      auto f = s.find("rfilename");
      if (f != s.end() && f->is_string()) info.files.push_back(f->get<std::string>());
    }
  }
  return info;
}

// The result is keyed by the path the hub sends back. Entries without a usable path and size are
// left out, so a caller must be ready for a requested path that is absent from the map. If a path
// comes twice, the later entry wins.
std::expected<std::map<std::string, FileMeta>, Error> HubClient::paths_info(
    std::string_view repo, std::string_view commit, const std::vector<std::string>& paths,
    std::chrono::milliseconds timeout, const std::atomic<bool>* cancel) const {
  net::HttpRequest r;
  r.method = net::HttpMethod::Post;
  r.url = fmt::format("{}/api/models/{}/paths-info/{}", endpoint_, repo_path(repo),
                      encode_segment(commit));
  r.headers = headers();
  r.headers.push_back({"Content-Type", "application/json", false});
  r.body = Json{{"paths", paths}}.dump();
  r.timeout = timeout;
  r.cancel = cancel;
  auto resp = http_->send(r);
  if (!resp) return std::unexpected(transport_error(resp.error(), "paths-info failed: ", cancel));
  if (resp->status < 200 || resp->status >= 300) {
    return std::unexpected(Error(fmt::format("paths-info failed: HTTP status {}", resp->status)));
  }
  auto doc = parse_json_strict(resp->body);
  if (!doc) {
    return std::unexpected(Error(fmt::format("paths-info returned no JSON: {}", doc.error())));
  }
  if (!doc->is_array()) return std::unexpected(Error("paths-info did not return a list"));
  std::map<std::string, FileMeta> out;
  for (const auto& e : *doc) {
    if (!e.is_object()) continue;
    auto p = e.find("path");
    auto s = e.find("size");
    if (p == e.end() || !p->is_string() || s == e.end() || !s->is_number_integer()) continue;
    // A negative size would wrap when read as unsigned below: -1 would become
    // 18446744073709551615.
    if (s->is_number_integer() && !s->is_number_unsigned() && s->get<std::int64_t>() < 0) continue;
    FileMeta m;
    m.size = s->get<std::uint64_t>();
    if (auto l = e.find("lfs"); l != e.end() && l->is_object()) {
      if (auto o = l->find("oid"); o != l->end() && o->is_string()) {
        // Lowered so that the digest can be compared as text with lower-case hex. Without an lfs
        // object the oid stays empty and only the size is known.
        m.oid = ascii_lower(o->get<std::string>());
      }
    }
    out[p->get<std::string>()] = std::move(m);
  }
  return out;
}

// How the stream ended is noted by the two callbacks in locals they hold by reference, then read
// once send returns. That works because send is finished with the callbacks by then.
StreamResult HubClient::stream_range(std::string_view repo, std::string_view path,
                                     std::string_view rev, std::uint64_t start, std::uint64_t end,
                                     const std::function<bool(std::string_view)>& on_chunk,
                                     const std::atomic<bool>* cancel) const {
  net::HttpRequest r;
  const std::string url = resolve_url(repo, rev, path);
  r.url = url;
  r.headers = headers();
  // The range is half-open here but inclusive in HTTP: 0 and 100 ask for bytes=0-99. With end
  // equal to start no Range header is sent and the whole file is requested, which download_whole
  // uses with 0, 0.
  if (end > start) {
    r.headers.push_back({"Range", fmt::format("bytes={}-{}", start, end - 1), false});
  }
  r.cancel = cancel;
  r.stall_timeout = timings().download_stall;
  StreamResult out;
  bool head_bad = false;
  r.on_head = [&](const net::HttpResponse& h) {
    if (h.proxy_refused) {
      out = {StreamEnd::Error, net::proxy_refusal_text(http_->proxy_name().value_or(""), h.status)};
      head_bad = true;
      return false;
    }
    if (h.status >= 400 || h.status < 200) {
      out = {StreamEnd::Error, status_text(h.status, url)};
      head_bad = true;
      return false;
    }
    // From start 0 a plain 200 is as good as a 206, since the body begins at the wanted byte. From
    // a later start it would put the file's first bytes at the wrong offset, so only a 206 whose
    // Content-Range begins at start passes: for start 100, "bytes 100-199/1000" does.
    if (start > 0) {
      bool ok = false;
      if (h.status == 206) {
        auto cr = h.header("Content-Range");
        ok = cr && content_range_start(*cr) == start;
      }
      if (!ok) {
        out = {StreamEnd::RangeIgnored, {}};
        head_bad = true;
        return false;
      }
    }
    return true;
  };
  bool sink_stop = false;
  r.on_body = [&](std::string_view d) {
    // Looked at before the chunk is handed on, so on_chunk gets no data once the flag is seen set.
    if (cancel && cancel->load(std::memory_order_relaxed)) {
      sink_stop = true;
      return false;
    }
    if (!on_chunk(d)) {
      sink_stop = true;
      return false;
    }
    return true;
  };
  auto resp = http_->send(r);
  // The callbacks' own reasons come first: a callback that returns false also ends the request,
  // and send's result would hide why.
  if (head_bad) return out;
  if (sink_stop) return {StreamEnd::Stopped, {}};
  if (!resp) {
    // An abort that no callback asked for, such as a cancel while no data was arriving, counts as
    // a stop too.
    if (resp.error().kind == net::HttpErrorKind::Aborted) return {StreamEnd::Stopped, {}};
    return {StreamEnd::Error, resp.error().text};
  }
  return {StreamEnd::Ended, {}};
}

std::expected<std::filesystem::path, Error> HubClient::download_whole(
    std::string_view repo, std::string_view path, std::string_view rev,
    const std::function<bool(std::uint64_t)>& on_progress, const std::atomic<bool>* cancel) const {
  std::error_code ec;
  const auto dir = staging_ / "whole";
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(Error(fmt::format("create {}: {}", path_text(dir), ec.message())));
  const auto final_path = dir / flat_file_name(path);
  auto tmp = final_path;
  tmp += ".incomplete";
  // O_TRUNC drops what an earlier attempt left, as this transfer cannot resume, and O_NOFOLLOW
  // makes the open fail if the name is a symbolic link.
  platform::UniqueFd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) {
    return std::unexpected(Error(fmt::format("open {}: {}", path_text(tmp), std::strerror(errno))));
  }
  std::uint64_t done = 0;
  std::string werr;
  auto res = stream_range(
      repo, path, rev, 0, 0,
      [&](std::string_view d) {
        std::size_t off = 0;
        // write may take fewer bytes than offered, so the loop goes on from off until the chunk is
        // out; an interrupted call is simply repeated.
        while (off < d.size()) {
          const ssize_t n = ::write(fd.get(), d.data() + off, d.size() - off);
          if (n < 0) {
            if (errno == EINTR) continue;
            werr = std::strerror(errno);
            return false;
          }
          off += static_cast<std::size_t>(n);
        }
        done += d.size();
        return !on_progress || on_progress(done);
      },
      cancel);
  // Must come before the Stopped test: a failed write also stops the stream by returning false,
  // and would be reported as a cancel.
  if (!werr.empty()) {
    return std::unexpected(Error(fmt::format("write {}: {}", path_text(tmp), werr)));
  }
  if (res.end == StreamEnd::Stopped)
    return std::unexpected(Error(ErrorKind::Cancelled, "cancelled"));
  if (res.end != StreamEnd::Ended) return std::unexpected(Error(res.text));
  // Closed before the rename, which stays within one folder and replaces an older file of that
  // name in one step. A failure before this point leaves only the .incomplete file.
  fd.reset();
  std::filesystem::rename(tmp, final_path, ec);
  if (ec) {
    return std::unexpected(Error(fmt::format("rename {}: {}", path_text(tmp), ec.message())));
  }
  return final_path;
}

}  // namespace qb::download
