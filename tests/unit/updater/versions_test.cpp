// Versions, manifest URLs, package kinds, manifests and the download's event sequence.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/env.hpp"
#include "updater/manifest_url.hpp"
#include "updater/updater.hpp"

namespace qb::updater {
namespace {

// Pairs are chosen so that plain text comparison fails: as text, beta.9 sorts after beta.10 and
// 0.9.0 after 0.10.0. The v0.3.0 row also shows that a leading v is accepted.
TEST(Versions, PrecedenceFollowsSemver) {
  struct Case {
    const char* a;
    const char* b;
    int want;  // sign of a <=> b
  } cases[] = {
      {"0.2.0-beta.18", "0.2.0-beta.19", -1},
      {"0.2.0-beta.19", "0.2.0", -1},
      {"0.2.0-beta.9", "0.2.0-beta.10", -1},  // numeric identifiers compare as numbers
      {"0.2.0-beta.18", "0.2.0-beta.18", 0},
      {"v0.3.0", "0.2.9", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // numbers before words
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0+build.5", "1.0.0", 0},  // build metadata does not count
      {"0.10.0", "0.9.0", 1},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a), b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    auto got = compare_versions(*a, *b);
    // Only the sign of the result is compared with the table, whatever ordering type the
    // comparison returns.
    int sign = got < 0 ? -1 : (got > 0 ? 1 : 0);
    EXPECT_EQ(sign, c.want) << c.a << " vs " << c.b;
  }
}

// Each text breaks one rule: too few or too many numbers, a leading zero in the core or in a
// numeric pre-release identifier, an empty identifier, a prefix other than v, a space, or a letter
// in place of a number.
TEST(Versions, MalformedTextIsRefused) {
  for (const char* t : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-beta..1", "1.2.3-01",
                        "x1.2.3", "1.2.3-be ta", "1.2.x"}) {
    EXPECT_FALSE(parse_version(t)) << t;
  }
}

TEST(ManifestUrl, ChannelAndBase) {
  platform::env_init_from_process();
  {
    // Unsets the variable for this block only, so a value in the developer's shell cannot hide the
    // built-in address.
    platform::ScopedEnv base("QUILLBERG_UPDATE_BASE", std::nullopt);
    EXPECT_EQ(update_manifest_url("stable"), "https://update.quillberg.dev/update/stable.json");
    EXPECT_EQ(update_manifest_url("beta"), "https://update.quillberg.dev/update/beta.json");
  }
  // An override replaces the whole base, path included: with /u the result is /u/beta.json,
  // without the /update folder of the default. Nothing is trimmed or joined cleverly, so a
  // trailing slash gives two slashes and spaces stay.
  struct Case {
    const char* base;
    const char* channel;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:9/u", "beta", "http://127.0.0.1:9/u/beta.json"},
      {"http://127.0.0.1:9/u", "Beta", "http://127.0.0.1:9/u/stable.json"},  // exact "beta" only
      {"http://127.0.0.1:9/u", "", "http://127.0.0.1:9/u/stable.json"},
      {"http://127.0.0.1:9/u/", "stable", "http://127.0.0.1:9/u//stable.json"},  // used as given
      {" http://x ", "stable", " http://x /stable.json"},
  };
  for (const auto& c : cases) {
    // Set anew on each pass and undone at its end, so no case sees the base of the one before.
    platform::ScopedEnv base("QUILLBERG_UPDATE_BASE", c.base);
    EXPECT_EQ(update_manifest_url(c.channel), c.want) << c.base << " " << c.channel;
  }
}

TEST(ManifestUrl, CurrentFollowsTheReleaseChannelSetting) {
  platform::env_init_from_process();
  // The process id keeps test runs that go on at the same time out of each other's settings.
  auto root = std::filesystem::temp_directory_path() / ("qb-upd-url-" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "quillberg");
  platform::ScopedEnv cfg("XDG_CONFIG_HOME", root.string());
  platform::ScopedEnv base("QUILLBERG_UPDATE_BASE", "http://127.0.0.1:9/u");
  // The settings folder exists but desktop.json does not yet, so this checks that missing settings
  // mean the stable channel.
  EXPECT_EQ(current_update_manifest_url(), "http://127.0.0.1:9/u/stable.json");
  std::ofstream(root / "quillberg" / "desktop.json") << R"({"releaseChannel":"beta"})";
  // The same call now has to give beta, so the setting must be read again and not kept from the
  // first call.
  EXPECT_EQ(current_update_manifest_url(), "http://127.0.0.1:9/u/beta.json");
  std::filesystem::remove_all(root);
}

TEST(InstallKinds, NamesTargetsAndDetection) {
  struct Case {
    InstallKind kind;
    const char* name;
    const char* target;
    bool installs;
  } cases[] = {
      {InstallKind::AppImage, "appimage", "linux-x86_64", true},
      {InstallKind::Deb, "deb", "linux-x86_64-deb", true},
      {InstallKind::Rpm, "rpm", "linux-x86_64-rpm", false},
      {InstallKind::Dev, "dev", "linux-x86_64", false},
  };
  // A target does not identify a kind: Dev and AppImage share linux-x86_64, and only AppImage
  // installs itself. Rpm has its own target yet does not install itself, so the two answers are
  // checked separately.
  for (const auto& c : cases) {
    EXPECT_EQ(install_kind_name(c.kind), c.name);
    EXPECT_EQ(install_kind_from_name(c.name), c.kind);
    EXPECT_EQ(update_target(c.kind), c.target) << c.name;
    EXPECT_EQ(self_installing(c.kind), c.installs) << c.name;
  }
  // A Linux build never asks for the Windows package.
  for (auto k : {InstallKind::Dev, InstallKind::Rpm, InstallKind::Pkg})
    EXPECT_NE(update_target(k), "windows-x86_64");

  auto dir = std::filesystem::temp_directory_path() / ("qb-upd-kind-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // One byte is enough: detection is expected to accept an existing file without looking for a
  // real AppImage inside.
  std::ofstream(dir / "app.AppImage") << "x";
  // The first argument is the fallback kind. An existing file at the given path overrides it, even
  // when it says Deb; a folder, a missing path or no path leaves it as it was.
  EXPECT_EQ(detect_install_kind(InstallKind::Deb, (dir / "app.AppImage").string()),
            InstallKind::AppImage);
  EXPECT_EQ(detect_install_kind(InstallKind::Deb, dir.string()), InstallKind::Deb);  // a folder
  EXPECT_EQ(detect_install_kind(InstallKind::Dev, (dir / "gone").string()), InstallKind::Dev);
  EXPECT_EQ(detect_install_kind(InstallKind::Dev, std::nullopt), InstallKind::Dev);
  std::filesystem::remove_all(dir);
}

TEST(Manifest, OffersOnlyANewerVersionForTheTarget) {
  const std::string entry = R"("linux-x86_64-deb":{"url":"http://h/p.deb","signature":"c2ln"})";
  struct Case {
    std::string text;
    bool ok;
    bool offer;
    std::string error_part;
  } cases[] = {
      {R"({"version":"0.2.0","platforms":{)" + entry + "}}", true, true, ""},
      {R"({"version":"v0.2.0-beta.19","platforms":{)" + entry + "}}", true, true, ""},
      {R"({"version":"0.2.0-beta.18","platforms":{)" + entry + "}}", true, false, ""},
      {R"({"version":"0.1.9","platforms":{)" + entry + "}}", true, false, ""},
      // The target missing is an error, not "no update".
      {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})", false,
       false, "no package for linux-x86_64-deb"},
      {R"({"version":"0.3.0","platforms":{"linux-x86_64-deb":{"url":"u"}}})", false, false,
       "needs a url and a signature"},
      {R"({"version":"soon","platforms":{)" + entry + "}}", false, false, "not a semantic version"},
      {R"({"platforms":{)" + entry + "}}", false, false, "no version"},
      {R"({"version":"0.3.0")", false, false, "not valid JSON"},
      {"[]", false, false, "not a JSON object"},
  };
  for (const auto& c : cases) {
    // The running version is a pre-release, so 0.2.0 counts as newer than 0.2.0-beta.18, while the
    // same beta and 0.1.9 give no offer.
    auto r = offer_from_manifest(c.text, "linux-x86_64-deb", "0.2.0-beta.18");
    // The result has two layers: the outer one says whether the manifest could be used, the inner
    // one whether it holds an update. An old version is a success with an empty inner value, not
    // an error.
    ASSERT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " -> " + r.error());
    if (!c.ok) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
      // A refused manifest has no inner value to look at.
      continue;
    }
    EXPECT_EQ(r->has_value(), c.offer) << c.text;
  }
}

TEST(Manifest, OfferCarriesDateNotesAndPackage) {
  struct Case {
    const char* pub_date;  // JSON value text
    // Only the day is kept from a timestamp. Text that is no date, month 13 or a bare number
    // leaves the date empty, and the offer is still made.
    std::optional<std::string> date;
  } cases[] = {
      {R"("2026-12-01T10:00:00Z")", "2026-12-01"},
      {R"("2026-12-01")", "2026-12-01"},
      {R"("December 1st")", std::nullopt},
      {R"("2026-13-01T00:00:00Z")", std::nullopt},
      {"12", std::nullopt},
  };
  for (const auto& c : cases) {
    // The value is pasted in as raw JSON, which lets the last case send the number 12 and not a
    // string.
    std::string text = std::string(R"({"version":"v0.3.0","notes":"Faster.","pub_date":)") +
                       c.pub_date +
                       R"(,"platforms":{"linux-x86_64":{"url":"http://h/a","signature":"c2ln"}}})";
    auto r = offer_from_manifest(text, "linux-x86_64", "0.2.0");
    ASSERT_TRUE(r && *r) << text;
    const Offer& o = **r;
    // The v of the manifest's version is dropped, so callers see a bare number.
    EXPECT_EQ(o.version, "0.3.0");
    EXPECT_EQ(o.current_version, "0.2.0");
    EXPECT_EQ(o.date, c.date) << c.pub_date;
    EXPECT_EQ(o.notes, "Faster.");
    EXPECT_EQ(o.url, "http://h/a");
    EXPECT_EQ(o.signature, "c2ln");
  }
  // Date and notes are optional: without them the offer stands and both fields are empty.
  auto bare = offer_from_manifest(
      R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
      "linux-x86_64", "0.2.0");
  ASSERT_TRUE(bare && *bare);
  EXPECT_FALSE((*bare)->date);
  EXPECT_FALSE((*bare)->notes);
}

// The first chunk triggers the started event and then its own progress event; later chunks give
// progress only. Each progress event carries the size of that chunk, not a running total.
TEST(DownloadEvents, StartedOnceThenEveryChunkThenFinished) {
  std::vector<std::string> got;
  DownloadEvents ev([&](Json j) { got.push_back(dump_json(j)); });
  const std::uint64_t mib = 1024 * 1024;
  // The total is 9437184 bytes, arriving as 4194304, 4194304 and 1048576, so three chunks make
  // four events before the last one.
  for (auto n : {4 * mib, 4 * mib, 1 * mib}) ev.chunk(9 * mib, n);
  ev.finished();
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"event":"started","data":{"contentLength":9437184}})",
                     R"({"event":"progress","data":{"chunkLength":4194304}})",
                     R"({"event":"progress","data":{"chunkLength":4194304}})",
                     R"({"event":"progress","data":{"chunkLength":1048576}})",
                     R"({"event":"finished"})",
                 }));

  got.clear();
  DownloadEvents unknown([&](Json j) { got.push_back(dump_json(j)); });
  // A response without a length still has to announce its start, with null in place of a number.
  unknown.chunk(std::nullopt, 10);
  unknown.finished();
  EXPECT_EQ(got.front(), R"({"event":"started","data":{"contentLength":null}})");

  got.clear();
  DownloadEvents empty([&](Json j) { got.push_back(dump_json(j)); });
  // Without a chunk nothing triggers the start, so finished stands alone.
  empty.finished();
  EXPECT_EQ(got, std::vector<std::string>{R"({"event":"finished"})"});
}

TEST(UpdateInfo, KeysInOrder) {
  // Compares the written text, so key order counts, and absent notes have to appear as null and
  // not be left out.
  EXPECT_EQ(dump_json(update_info_json({"0.3.0", "0.2.0", "2026-12-01", std::nullopt, true})),
            R"({"version":"0.3.0","currentVersion":"0.2.0","date":"2026-12-01","notes":null,)"
            R"("installable":true})");
}

}  // namespace
}  // namespace qb::updater
