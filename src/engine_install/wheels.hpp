#pragma once
// Which two engine wheels to install: an environment override, else the engine manifest
// beside the release files, else the code host's release listing. Blocking: call it from a
// worker thread only.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "net/http_client.hpp"

namespace qb::engine_install {

struct EngineWheels {
  std::string runtime_url;       // never empty
  std::string kernel_cache_url;  // never empty
  bool operator==(const EngineWheels&) const = default;
};

// Where the resolution looks. Tests point both URLs at a loopback server.
struct WheelSources {
  std::string manifest_url;  // engine_manifest_url()
  std::string listing_url;   // {api}/repos/{owner}/{repo}/releases/tags/beta
  std::chrono::milliseconds timeout{20000};
  // Where the "manifest unavailable" line goes (standard error by default).
  std::function<void(std::string_view)> warn;
  // The client both requests go through: the application's Network's (tests hand their
  // own). None: the resolve fails.
  std::shared_ptr<const net::HttpClient> http;
};

// The product's sources, asked through `http`. The listing's API base can be replaced with
// QUILLBERG_ENGINE_API_BASE, like the download location (wheel_source.hpp).
WheelSources default_wheel_sources(std::shared_ptr<const net::HttpClient> http);

// A failed release listing: "could not reach the release server: {}" for an answer of the
// server, else "network-{class}: {what failed}: {}" with the class of the network
// diagnostics (proxy-auth, proxy, cert, dns, timeout, refused).
std::string release_fetch_error(const net::FetchError& e);

// The product's sources through `http` (the application's Network client).
std::expected<EngineWheels, std::string> resolve_engine_wheels(
    std::shared_ptr<const net::HttpClient> http);
std::expected<EngineWheels, std::string> resolve_engine_wheels(const WheelSources& src);

// The file name of a wheel URL: the text after its last '/' or '\', undecoded.
std::string wheel_file_name(std::string_view url);

// The release-asset name rules (case-sensitive, ".whl" at the end, the platform tag inside).
bool is_runtime_wheel_name(std::string_view name);
bool is_kernel_cache_wheel_name(std::string_view name);

// The manifest's checks in order, over its decoded JSON; the error is the manifest error.
std::expected<EngineWheels, std::string> read_wheel_manifest(const SortedJson& doc);
// The listing's choice over its decoded JSON.
std::expected<EngineWheels, std::string> pick_release_wheels(const SortedJson& doc);

}  // namespace qb::engine_install
