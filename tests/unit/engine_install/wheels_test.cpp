// Engine wheel resolution against a loopback release server.
#include "engine_install/wheels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "answering_proxy.hpp"
#include "engine_install/wheel_source.hpp"
#include "fake_release.hpp"
#include "net/http_client.hpp"
#include "platform/env.hpp"

using namespace qb::engine_install;
using qb::platform::ScopedEnv;
using qb::testing::FakeRelease;

namespace {

// Resolves the pair of engine wheels from a local fake server and checks which source supplied
// them. The environment pair comes first, then the manifest, then the release listing, which is
// scanned when the manifest cannot be used. The fixture's resolve() builds the sources anew on
// each call and collects warnings, while the server records its requests, so a test sees both the
// answer and the path taken to it. The later tests cover the proxy, the wheel name rules and the
// manifest address.
const char* kGoodManifest =
    R"({"schema":1,"platform":"linux_x86_64","runtime":{"url":"https://h/r.whl"},)"
    R"("kernel_cache":{"url":"https://h/k.whl"}})";

// The order of the assets matters: the kernel cache precedes both runtimes, and 0.3.0 precedes
// 0.3.1, so a scan that sorted by version would return r1.whl instead of r0.whl. The text file and
// the Windows wheel must be passed over.
const char* kListing = R"({"assets":[
  {"name":"notes.txt","browser_download_url":"https://h/notes.txt"},
  {"name":"quillberg_kernel_cache-0.3.0.g1-py3-none-linux_x86_64.whl","browser_download_url":"https://h/k0.whl"},
  {"name":"quillberg-0.3.0-py3-none-linux_x86_64.whl","browser_download_url":"https://h/r0.whl"},
  {"name":"quillberg-0.3.1-py3-none-linux_x86_64.whl","browser_download_url":"https://h/r1.whl"},
  {"name":"quillberg-0.3.1-py3-none-win_amd64.whl","browser_download_url":"https://h/rw.whl"}]})";

struct Resolver : ::testing::Test {
  FakeRelease server;
  qb::testing::NoProxyEnv no_proxy;
  // Both overrides are cleared for the whole test; a value set in the developer's shell would
  // otherwise bypass the server.
  ScopedEnv runtime{"QUILLBERG_WHEEL", std::nullopt};
  ScopedEnv kernel{"QUILLBERG_KERNEL_CACHE_WHEEL", std::nullopt};
  std::vector<std::string> warnings;

  std::expected<EngineWheels, std::string> resolve() {
    WheelSources s;
    s.manifest_url = server.manifest_url();
    s.listing_url = server.listing_url();
    s.timeout = std::chrono::seconds(5);
    // The view is copied into a string here, so the collected warning does not depend on the
    // caller's buffer.
    s.warn = [this](std::string_view l) { warnings.emplace_back(l); };
    s.http = qb::net::http_client_in_force();
    return resolve_engine_wheels(s);
  }
};

}  // namespace

TEST_F(Resolver, ManifestWinsWithoutAskingTheListing) {
  server.manifest = {200, kGoodManifest};
  auto w = resolve();
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(*w, (EngineWheels{"https://h/r.whl", "https://h/k.whl"}));
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"manifest */*"}));  // no Accept of ours
  EXPECT_TRUE(warnings.empty());
}

// Rows with several faults pin the order of the checks. The schema 2 row also has a foreign
// platform and empty URLs, yet the schema is reported; the win_amd64 row also has an empty runtime
// URL, yet the platform is reported.
TEST_F(Resolver, ManifestProblemsFallBackToTheListingInCheckOrder) {
  struct Case {
    const char* name;
    FakeRelease::Answer manifest;
    std::string warning_holds;
  };
  const Case cases[] = {
      {"schema 2",
       {200, R"({"schema":2,"platform":"x","runtime":{"url":""},"kernel_cache":{"url":""}})"},
       "manifest schema 2 is newer than this Desktop understands"},
      {"schema 0",
       {200,
        R"({"schema":0,"platform":"linux_x86_64","runtime":{"url":"a"},"kernel_cache":{"url":"b"}})"},
       "manifest schema 0 is newer than this Desktop understands"},
      {"other platform",
       {200,
        R"({"schema":1,"platform":"win_amd64","runtime":{"url":""},"kernel_cache":{"url":"b"}})"},
       "manifest is for win_amd64, not linux_x86_64"},
      {"empty url",
       {200,
        R"({"schema":1,"platform":"linux_x86_64","runtime":{"url":"a"},"kernel_cache":{"url":""}})"},
       "manifest names no wheel URL"},
      {"missing field",
       {200, R"({"schema":1,"platform":"linux_x86_64","runtime":{}})"},
       "could not fetch the engine manifest: "},
      {"not an object", {200, "[1]"}, "expected struct WheelManifest"},
      {"404", {404, "nope"}, "could not fetch the engine manifest: "},
      {"not JSON", {200, "<html>"}, "could not fetch the engine manifest: "},
      {"trailing text",
       {200, std::string(kGoodManifest) + " x"},
       "could not fetch the engine manifest: "},
  };
  server.listing = {200, kListing};
  for (const auto& c : cases) {
    server.manifest = c.manifest;
    // The fixture collects warnings across calls, so without this the count of one would fail from
    // the second row on.
    warnings.clear();
    auto w = resolve();
    ASSERT_TRUE(w) << c.name << ": " << w.error();
    // The first match in listing order, not the highest version.
    EXPECT_EQ(*w, (EngineWheels{"https://h/r0.whl", "https://h/k0.whl"})) << c.name;
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_TRUE(warnings[0].starts_with(
        "engine manifest unavailable, scanning the release assets instead: "))
        << warnings[0];
    EXPECT_NE(warnings[0].find(c.warning_holds), std::string::npos)
        << c.name << ": " << warnings[0];
  }
  // Requests pile up over the rows, so the last entry is the listing request made for the final
  // row.
  auto reqs = server.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back(), "listing application/vnd.github+json");
}

TEST_F(Resolver, ExtraKeysAreIgnored) {
  server.manifest = {200, R"({"schema":1,"platform":"linux_x86_64","extra":[1],)"
                          R"("runtime":{"url":"r","sha256":"x"},"kernel_cache":{"url":"k"}})"};
  auto w = resolve();
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(*w, (EngineWheels{"r", "k"}));
}

// No manifest is set here, so the error returned is the listing's. The runtime wheel is looked for
// first: a listing with only a kernel cache is reported as lacking the runtime. The suffix is
// compared by case, so .WHL does not count.
TEST_F(Resolver, ListingErrors) {
  struct Case {
    const char* name;
    FakeRelease::Answer listing;
    std::string error;  // prefix
  };
  const Case cases[] = {
      {"upper-case suffix",
       {200,
        R"({"assets":[{"name":"quillberg-1-py3-none-linux_x86_64.WHL","browser_download_url":"u"}]})"},
       "no quillberg runtime wheel for linux_x86_64 in the release"},
      {"runtime without kernel cache",
       {200,
        R"({"assets":[{"name":"quillberg-1-py3-none-linux_x86_64.whl","browser_download_url":"u"}]})"},
       "no kernel-cache wheel for linux_x86_64 in the release"},
      {"kernel cache is no runtime",
       {200,
        R"({"assets":[{"name":"quillberg_kernel_cache-1-linux_x86_64.whl","browser_download_url":"u"}]})"},
       "no quillberg runtime wheel for linux_x86_64 in the release"},
      {"server error", {500, "{}"}, "could not reach the release server: "},
      {"no assets", {200, "{}"}, "could not reach the release server: missing field `assets`"},
  };
  for (const auto& c : cases) {
    server.listing = c.listing;
    auto w = resolve();
    ASSERT_FALSE(w) << c.name;
    EXPECT_TRUE(w.error().starts_with(c.error)) << c.name << ": " << w.error();
  }
}

TEST_F(Resolver, EnvironmentOverrideNeedsBothNonEmpty) {
  server.manifest = {200, kGoodManifest};
  {
    ScopedEnv a("QUILLBERG_WHEEL", " "), b("QUILLBERG_KERNEL_CACHE_WHEEL", "/k.whl");
    auto w = resolve();
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, (EngineWheels{" ", "/k.whl"}));  // no trimming
    // Has to be checked inside this block, as the resolutions further down do reach the server and
    // add to the list.
    EXPECT_TRUE(server.requests().empty());
  }
  // Each pair lacks one half, either unset or empty. The other half is then ignored too: /r.whl
  // must not be mixed with a wheel from the manifest.
  for (auto [r, k] :
       {std::pair<std::optional<std::string>, std::optional<std::string>>{"/r.whl", std::nullopt},
        {"/r.whl", ""},
        {std::nullopt, "/k.whl"}}) {
    ScopedEnv a("QUILLBERG_WHEEL", r), b("QUILLBERG_KERNEL_CACHE_WHEEL", k);
    auto w = resolve();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->runtime_url, "https://h/r.whl");
  }
}

// Both requests go through the client handed in, and a change of the Network's proxy reaches
// the next resolution. 127.0.0.2 is no loopback name, so a proxy is asked for it; nothing
// listens there.
TEST_F(Resolver, RequestsFollowTheNetworksClient) {
  qb::testing::AnsweringProxy proxy(kGoodManifest);
  qb::testing::StoredProxy stored;
  qb::net::Network net(stored.sources());
  const std::string origin = "http://127.0.0.2:" + std::to_string(qb::testing::free_port());
  auto sources = [&] {
    WheelSources s;
    s.manifest_url = origin + "/engine.json";
    s.listing_url = origin + "/listing";
    s.timeout = std::chrono::seconds(5);
    s.warn = [this](std::string_view l) { warnings.emplace_back(l); };
    // The client is fetched from the network object on each call, so the second resolution sees
    // the changed proxy setting. A client kept from the first call would not show this.
    s.http = net.client();
    return s;
  };

  stored.set({"custom", proxy.url(), {}, {}});
  auto w = resolve_engine_wheels(sources());
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(*w, (EngineWheels{"https://h/r.whl", "https://h/k.whl"}));
  // Nothing listens at the origin, so the manifest can only have come from the proxy. The full URL
  // in the request line is the form HTTP uses towards a proxy.
  EXPECT_EQ(proxy.request_lines(),
            (std::vector<std::string>{"GET " + origin + "/engine.json HTTP/1.1"}));

  stored.set({"off", {}, {}, {}});
  auto direct = resolve_engine_wheels(sources());
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().starts_with("network-")) << direct.error();
  EXPECT_EQ(proxy.request_lines().size(), 1u);  // neither the manifest nor the listing
  // The first resolution succeeded without a warning. The one counted here comes from the second,
  // when the manifest failed and the listing was tried, which failed as well.
  EXPECT_EQ(warnings.size(), 1u);
}

TEST(WheelNames, FileNameAndRules) {
  // The name is what follows the last slash or backslash. Escapes and a query are kept as they
  // stand, so %2B is not turned into a plus.
  EXPECT_EQ(wheel_file_name("https://h/a/b%2Bc.whl?x=1"), "b%2Bc.whl?x=1");
  EXPECT_EQ(wheel_file_name("C:\\w\\k.whl"), "k.whl");
  EXPECT_EQ(wheel_file_name("plain.whl"), "plain.whl");
  EXPECT_TRUE(is_runtime_wheel_name("quillberg-0.3.1-py3-none-linux_x86_64.whl"));
  EXPECT_FALSE(is_runtime_wheel_name("quillberg_kernel_cache-0.3.1-py3-none-linux_x86_64.whl"));
  EXPECT_FALSE(is_runtime_wheel_name("quillberg-0.3.1-py3-none-win_amd64.whl"));
  EXPECT_TRUE(is_kernel_cache_wheel_name("quillberg_kernel_cache-0.3.1-py3-none-linux_x86_64.whl"));
  EXPECT_FALSE(is_kernel_cache_wheel_name("quillberg-0.3.1-py3-none-linux_x86_64.whl"));
}

TEST(WheelSource, ManifestUrlFollowsTheOverride) {
  {
    // The base ends in a slash, and the joined address must still contain only one at that place.
    ScopedEnv base("QUILLBERG_ENGINE_RELEASE_BASE", "http://127.0.0.1:9/rel/");
    EXPECT_EQ(engine_manifest_url(), "http://127.0.0.1:9/rel/engine-linux_x86_64.json");
  }
  ScopedEnv base("QUILLBERG_ENGINE_RELEASE_BASE", std::nullopt);
  EXPECT_TRUE(engine_manifest_url().starts_with("https://"));
  EXPECT_TRUE(engine_manifest_url().ends_with("/releases/download/beta/engine-linux_x86_64.json"));
}
