/*
 * Picks the download URLs of the two engine wheels, trying three places in turn. A complete pair
 * of environment variables wins; otherwise the manifest is fetched and checked; if either step
 * fails, the reason goes to a warning and the release listing is scanned by asset name. The
 * decoders turn JSON into small local structs and report faults as plain text, which the public
 * readers prefix with what was being attempted. No state is kept between calls, so each resolution
 * asks its sources again.
 */
#include "engine_install/wheels.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "common/text.hpp"
#include "engine_install/wheel_source.hpp"
#include "net/diagnostics.hpp"
#include "net/http_client.hpp"
#include "platform/env.hpp"

namespace qb::engine_install {
namespace {

constexpr std::string_view kDefaultApiBase = "https://api.github.com";
constexpr std::string_view kRepo = "quillberg-ai/quillberg";
constexpr std::string_view kListingAccept = "application/vnd.github+json";

// A record field read with the reader messages the page may show inside {e}.
std::expected<const SortedJson*, std::string> field(const SortedJson& obj, const char* key,
                                                    std::string_view record) {
  // Tested ahead of the lookup, so a list or a string is reported by its kind and not as a missing
  // field.
  if (!obj.is_object())
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct {}", json_kind_name(obj), record));
  auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  // The pointer leads into obj, so the document has to outlive it.
  return &*it;
}

// A member that is present but null passes field() and fails here, as an invalid type rather than
// a missing field.
std::expected<std::string, std::string> string_field(const SortedJson& obj, const char* key,
                                                     std::string_view record) {
  auto v = field(obj, key, record);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string())
    return std::unexpected(fmt::format("invalid type: {}, expected a string", json_kind_name(**v)));
  return (*v)->get<std::string>();
}

struct Manifest {
  std::uint64_t schema = 0;
  std::string platform;
  std::string runtime_url;
  std::string kernel_url;
};

// Checks the shape only and stops at the first fault; members it doesn't ask for are ignored.
// Whether the values are acceptable is left to read_wheel_manifest.
std::expected<Manifest, std::string> decode_manifest(const SortedJson& doc) {
  Manifest m;
  auto schema = field(doc, "schema", "WheelManifest");
  if (!schema) return std::unexpected(schema.error());
  const SortedJson& s = **schema;
  // The kind is tested first, so get() runs only on an unsigned integer: -1, 1.5 and "1" are
  // refused by it. Of the rest, 4294967295 passes and 4294967296 does not.
  if (!s.is_number_unsigned() || s.get<std::uint64_t>() > 0xFFFFFFFFu)
    return std::unexpected(fmt::format("invalid value: {}, expected u32", dump_json(s)));
  m.schema = s.get<std::uint64_t>();
  auto platform = string_field(doc, "platform", "WheelManifest");
  if (!platform) return std::unexpected(platform.error());
  m.platform = std::move(*platform);
  // Each key is paired with the field of m it fills, so both wheels get the same checks and the
  // runtime's fault is reported first.
  for (auto [key, out] : {std::pair{"runtime", &m.runtime_url}, {"kernel_cache", &m.kernel_url}}) {
    auto wheel = field(doc, key, "WheelManifest");
    if (!wheel) return std::unexpected(wheel.error());
    auto url = string_field(**wheel, "url", "ManifestWheel");
    if (!url) return std::unexpected(url.error());
    *out = std::move(*url);
  }
  return m;
}

struct Asset {
  std::string name;
  std::string url;
};

// All or nothing: one asset without a string name or URL fails the whole listing, even if it is no
// wheel. The listing's order is kept, since pick_release_wheels takes the first match. An empty
// array is a valid, empty result.
std::expected<std::vector<Asset>, std::string> decode_listing(const SortedJson& doc) {
  auto assets = field(doc, "assets", "ReleaseInfo");
  if (!assets) return std::unexpected(assets.error());
  if (!(*assets)->is_array())
    return std::unexpected(
        fmt::format("invalid type: {}, expected a sequence", json_kind_name(**assets)));
  std::vector<Asset> out;
  for (const auto& a : **assets) {
    auto name = string_field(a, "name", "ReleaseAsset");
    if (!name) return std::unexpected(name.error());
    auto url = string_field(a, "browser_download_url", "ReleaseAsset");
    if (!url) return std::unexpected(url.error());
    out.push_back({std::move(*name), std::move(*url)});
  }
  return out;
}

bool wheel_name_rule(std::string_view name, std::string_view prefix) {
  return name.ends_with(".whl") && name.find(kEnginePlatformTag) != std::string_view::npos &&
         name.starts_with(prefix);
}

// The two variables count only as a pair: with one unset, empty or not UTF-8, the other is ignored
// without a message and the manifest is asked. The values are not held to the wheel name rules.
std::optional<EngineWheels> env_override() {
  auto runtime = platform::env_get("QUILLBERG_WHEEL");
  auto kernel = platform::env_get("QUILLBERG_KERNEL_CACHE_WHEEL");
  if (!runtime || !kernel || runtime->empty() || kernel->empty()) return std::nullopt;
  if (!text::is_valid_utf8(*runtime) || !text::is_valid_utf8(*kernel)) return std::nullopt;
  return EngineWheels{*runtime, *kernel};
}

}  // namespace

WheelSources default_wheel_sources(std::shared_ptr<const net::HttpClient> http) {
  WheelSources s;
  s.http = std::move(http);
  s.manifest_url = engine_manifest_url();
  std::string api(kDefaultApiBase);
  // An empty variable counts as unset. Trailing slashes are then dropped, so a base ending in "//"
  // still joins the path below with a single slash.
  if (auto v = platform::env_get("QUILLBERG_ENGINE_API_BASE"); v && !v->empty()) api = *v;
  while (api.size() > 1 && api.back() == '/') api.pop_back();
  s.listing_url = fmt::format("{}/repos/{}/releases/tags/beta", api, kRepo);
  return s;
}

// The dash in the prefix keeps the two rules apart: a name starting with "quillberg_kernel_cache"
// has an underscore in that place and can't be taken for the runtime.
bool is_runtime_wheel_name(std::string_view name) {
  return wheel_name_rule(name, "quillberg-");
}

bool is_kernel_cache_wheel_name(std::string_view name) {
  return wheel_name_rule(name, "quillberg_kernel_cache");
}

// A text with no separator comes back whole, and one that ends in a separator gives an empty name.
// A query stays attached: "a/b.whl?x=1" gives "b.whl?x=1".
std::string wheel_file_name(std::string_view url) {
  auto cut = url.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? url : url.substr(cut + 1));
}

// Decoding comes before the schema check, so a manifest of another schema that also lacks one of
// the expected fields is reported for the field, not for its schema number.
std::expected<EngineWheels, std::string> read_wheel_manifest(const SortedJson& doc) {
  auto m = decode_manifest(doc);
  if (!m) return std::unexpected(fmt::format("could not fetch the engine manifest: {}", m.error()));
  if (m->schema != 1)
    return std::unexpected(
        fmt::format("manifest schema {} is newer than this Desktop understands", m->schema));
  if (m->platform != kEnginePlatformTag)
    return std::unexpected(
        fmt::format("manifest is for {}, not {}", m->platform, kEnginePlatformTag));
  // A present but empty URL passes the decoder; this check keeps it out of EngineWheels.
  if (m->runtime_url.empty() || m->kernel_url.empty())
    return std::unexpected("manifest names no wheel URL");
  return EngineWheels{std::move(m->runtime_url), std::move(m->kernel_url)};
}

std::expected<EngineWheels, std::string> pick_release_wheels(const SortedJson& doc) {
  auto assets = decode_listing(doc);
  if (!assets)
    return std::unexpected(fmt::format("could not reach the release server: {}", assets.error()));
  // Both pointers lead into the decoded vector, which must stay unchanged until the URLs are
  // copied out at the end.
  const Asset* runtime = nullptr;
  const Asset* kernel = nullptr;
  // The first matching name in listing order wins; later matches are passed over.
  for (const auto& a : *assets)
    if (!runtime && is_runtime_wheel_name(a.name)) runtime = &a;
  if (!runtime)
    return std::unexpected(
        fmt::format("no quillberg runtime wheel for {} in the release", kEnginePlatformTag));
  for (const auto& a : *assets)
    if (!kernel && is_kernel_cache_wheel_name(a.name)) kernel = &a;
  if (!kernel)
    return std::unexpected(
        fmt::format("no kernel-cache wheel for {} in the release", kEnginePlatformTag));
  return EngineWheels{runtime->url, kernel->url};
}

std::string release_fetch_error(const net::FetchError& e) {
  // Without transport details there is no failure to classify, so the text is passed on under the
  // general message.
  if (!e.transport) return fmt::format("could not reach the release server: {}", e.text);
  // The side that failed, in the words of the network diagnostics: a refused proxy or a
  // missing name is not the release server's fault, and the page's advice differs.
  const auto reason = net::classify_network_error(*e.transport, e.transport->via_proxy);
  // Handled by name because the class is spelled "proxyAuth" while the message key is
  // "network-proxy-auth"; the last return would insert the class as it stands.
  if (reason == "proxyAuth")
    return fmt::format("network-proxy-auth: the proxy refused the credentials: {}", e.text);
  if (reason == "proxy") return fmt::format("network-proxy: could not reach the proxy: {}", e.text);
  if (reason == "cert")
    return fmt::format("network-cert: the release server's certificate is not trusted: {}", e.text);
  if (reason == "dns")
    return fmt::format("network-dns: could not look up the release server: {}", e.text);
  // The remaining classes share one wording: "timeout" becomes "network-timeout: could not reach
  // the release server: ...".
  return fmt::format("network-{}: could not reach the release server: {}", reason, e.text);
}

std::expected<EngineWheels, std::string> resolve_engine_wheels(
    std::shared_ptr<const net::HttpClient> http) {
  return resolve_engine_wheels(default_wheel_sources(std::move(http)));
}

std::expected<EngineWheels, std::string> resolve_engine_wheels(const WheelSources& src) {
  if (auto o = env_override()) return *o;

  // Comes after the override, so a complete pair of variables resolves even with no client.
  if (!src.http) return std::unexpected("could not fetch the engine manifest: no network client");
  const auto& http = src.http;
  auto doc = net::http_get_blocking(*http, src.manifest_url, std::nullopt, src.timeout);
  // A failed request and a refused document end in the same error, so a manifest for another
  // platform leads to the listing just as an unreachable one does.
  std::expected<EngineWheels, std::string> manifest =
      doc ? read_wheel_manifest(*doc)
          : std::unexpected(fmt::format("could not fetch the engine manifest: {}", doc.error()));
  if (manifest) return manifest;
  // The manifest's error survives only in this line: if the listing fails too, the caller gets the
  // listing's error alone.
  auto line = fmt::format("engine manifest unavailable, scanning the release assets instead: {}",
                          manifest.error());
  // Calling an empty std::function would throw, hence the test and the fallback to standard error.
  if (src.warn)
    src.warn(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());

  // This request's error is a FetchError with its transport details, which release_fetch_error
  // needs to name the side that failed.
  auto listing =
      net::http_fetch_json(*http, src.listing_url, std::string(kListingAccept), src.timeout);
  if (!listing) return std::unexpected(release_fetch_error(listing.error()));
  return pick_release_wheels(*listing);
}

}  // namespace qb::engine_install
