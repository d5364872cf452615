// Check, download, verify and install against a loopback server, with fake pkexec/sudo and
// a temporary AppImage.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "loopback_server.hpp"
#include "net/http_client.hpp"
#include "platform/env.hpp"
#include "test_keys.hpp"
#include "updater/updater.hpp"

namespace qb::updater {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::SignOptions;
using testing::TestKey;

// Gives the raw bytes, or an empty string when the file cannot be opened; make_deb relies on that
// to notice a package that was not written.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& s, fs::perms mode = fs::perms(0644)) {
  // The unnamed stream is closed at the end of this statement, so the bytes are on file before the
  // mode is set. An existing file is truncated first.
  std::ofstream(p, std::ios::binary) << s;
  fs::permissions(p, mode);
}

// Runs argv (found on PATH) to its end; true when it succeeded.
bool run(std::vector<std::string> argv) {
  std::vector<char*> args;
  // The pointers lead into the strings of argv, which was passed by value and stays alive until
  // the child has been waited for. The null added after the loop ends the list, as posix_spawnp
  // requires.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int st = 0;
  // A child ended by a signal has no exit status, so WIFEXITED is asked before WEXITSTATUS and
  // such an end counts as failure.
  return ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A real Debian package of that version, carrying pad bytes, as dpkg-deb builds it.
std::string make_deb(const std::string& version, std::size_t pad = 3000) {
  // Process id, version and pad size are all in the name, so parallel test runs and packages of
  // different content do not build in the same folder.
  const fs::path dir = fs::temp_directory_path() / ("qb-upd-deb-" + std::to_string(getpid()) + "-" +
                                                    version + "-" + std::to_string(pad));
  fs::create_directories(dir / "root" / "DEBIAN");
  fs::create_directories(dir / "root" / "usr" / "share" / "quillberg-desktop");
  std::ofstream(dir / "root" / "DEBIAN" / "control")
      << "Package: quillberg-desktop\nVersion: " << version
      << "\nArchitecture: all\nMaintainer: Test <test@example.invalid>\nDescription: test\n";
  std::ofstream(dir / "root" / "usr" / "share" / "quillberg-desktop" / "pad", std::ios::binary)
      << std::string(pad, 'd');
  const fs::path out = dir / "pkg.deb";
  std::string bytes;
  if (run({"dpkg-deb", "--root-owner-group", "-Zgzip", "--build", (dir / "root").string(),
           out.string()})) {
    bytes = read_file(out);
  }
  // Removed before the result is judged, so a failed build leaves no folder behind when the next
  // line throws.
  fs::remove_all(dir);
  if (bytes.empty()) throw std::runtime_error("dpkg-deb --build failed");
  return bytes;
}

// Built during static initialisation, before any test. If dpkg-deb is missing, the exception from
// make_deb ends the whole program there.
const std::string kDeb = make_deb("0.2.0");
// The length 11 is needed because the header holds a zero byte: without it the string would stop
// after 7 bytes. The literal is cut into pieces because a hex escape takes in all hex digits that
// follow, so the E of ELF or the A of AI would become part of the number before it. With the
// padding the image is 5011 bytes.
const std::string kAppImage = std::string(
                                  "\x7f"
                                  "ELF\x02\x01\x01\x00"
                                  "AI\x02",
                                  11) +
                              std::string(5000, 'a');

// Fixture for the path from manifest to installed file. A test serves a package, offer() publishes
// a manifest for it, fetch() puts the offer into slot_, and install() takes it out again,
// downloads, checks and installs. What happened is read back from events_, from the log of the
// fake tools and from the copies they keep.
class Updates : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::env_init_from_process();
    // Clears what an earlier run with the same process id may have left; the log in particular
    // would spoil the checks that nothing was run.
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "tmp");
    // Fake pkexec and sudo: record their arguments, keep what they were asked to install,
    // and end with the status the test chose.
    for (const char* tool : {"pkexec", "sudo"}) {
      std::string status = (root_ / (std::string(tool) + ".status")).string();
      write_file(root_ / (std::string(tool) + ".status"), "0");
      // The loop leaves the last argument, the package path, in $last. It is copied at once
      // because the updater deletes its temporary file after the install. The status is read with
      // cat when the script runs, so set_status can change the outcome without writing the script
      // anew.
      write_file(root_ / "bin" / tool,
                 "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> '" + log_.string() +
                     "'\nfor a; do last=$a; done\ncp \"$last\" '" +
                     (root_ / (std::string(tool) + ".got")).string() + "'\nexit $(cat '" + status +
                     "')\n",
                 fs::perms(0755));
    }
    cfg_.pubkey = key_.public_key_text();
    // A pre-release, so that plain 0.2.0 already counts as newer: a release ranks above its own
    // betas.
    cfg_.current_version = "0.2.0-beta.18";
    cfg_.kind = InstallKind::Deb;
    cfg_.temp_root = root_ / "tmp";
    // Built from the settings in force now. A test that changes the proxy settings later has to
    // build the client again.
    cfg_.http = net::http_client_in_force();
  }
  void TearDown() override { fs::remove_all(root_); }

  // A manifest at /update/stable.json offering version with the package at path.
  void offer(const std::string& version, const std::string& path, const std::string& signature,
             const std::string& target = "linux-x86_64-deb") {
    // Serving the same path again replaces the manifest, so a test can make several offers in
    // turn. The values are put into the JSON without escaping and must hold no quotes, backslashes
    // or control characters.
    srv_.serve("/update/stable.json",
               R"({"version":")" + version + R"(","notes":"n","pub_date":"2026-12-01T00:00:00Z",)" +
                   R"("platforms":{")" + target + R"(":{"url":")" + srv_.url(path) +
                   R"(","signature":")" + signature + R"("}}})");
  }
  std::expected<std::optional<UpdateInfo>, std::string> fetch(std::string_view channel = "stable") {
    // The base address is overridden just for this call. Tests that need another base call
    // update_fetch themselves.
    platform::ScopedEnv base("QUILLBERG_UPDATE_BASE", srv_.url("/update"));
    return update_fetch(slot_, cfg_, channel);
  }
  std::expected<void, std::string> install() {
    // Events are stored as JSON text so that tests can compare them whole, order of the keys
    // included.
    return update_install(slot_, cfg_, [this](Json j) { events_.push_back(dump_json(j)); });
  }
  // Signed as a release is: the trusted comment names the offered file and version.
  std::string sign(const std::string& data, const std::string& path,
                   const std::string& version = "0.2.0") const {
    SignOptions o;
    // The file name is what follows the last slash: "/pkg" gives "file:pkg" and "version:0.2.0".
    // Without a slash rfind returns npos, npos + 1 wraps to 0, and the whole path is used.
    o.trusted_comment =
        "timestamp:1765843200\tfile:" + path.substr(path.rfind('/') + 1) + "\tversion:" + version;
    return key_.sign(data, o);
  }
  std::string log() { return fs::exists(log_) ? read_file(log_) : ""; }
  // Whether a download is still lying in temp_root; it should be gone after success and failure
  // alike.
  bool temp_left() { return !fs::is_empty(root_ / "tmp"); }
  void set_status(const char* tool, int code) {
    write_file(root_ / (std::string(tool) + ".status"), std::to_string(code));
  }

  fs::path root_ = fs::temp_directory_path() / ("qb-upd-" + std::to_string(getpid()));
  fs::path log_ = root_ / "tools.log";
  // The fakes come first and so hide the real pkexec and sudo, while the system folders stay for
  // the cat and cp that the scripts call. It needs root_, which is therefore declared above it.
  platform::ScopedEnv path_{"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"};
  LoopbackServer srv_;
  TestKey key_;
  UpdateConfig cfg_;
  PendingUpdate slot_;
  std::vector<std::string> events_;
};

TEST_F(Updates, DebianPackageVerifiedThenInstalledThroughPkexec) {
  srv_.serve("/pkg", kDeb);
  offer("0.2.0", "/pkg", sign(kDeb, "/pkg"));
  auto info = fetch();
  ASSERT_TRUE(info && *info) << (info ? "no offer" : info.error());
  // The date is the day part of the manifest's pub_date, 2026-12-01T00:00:00Z.
  EXPECT_EQ(dump_json(update_info_json(**info)),
            R"({"version":"0.2.0","currentVersion":"0.2.0-beta.18","date":"2026-12-01",)"
            R"("notes":"n","installable":true})");
  auto r = install();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(
      log().starts_with("pkexec dpkg -i " + (root_ / "tmp").string() + "/quillberg-update-"))
      << log();
  // The second tool is a fallback and must not run once pkexec has succeeded.
  EXPECT_EQ(log().find("sudo"), std::string::npos);
  EXPECT_EQ(read_file(root_ / "pkexec.got"), kDeb);
  EXPECT_FALSE(temp_left());
  // One started, one progress and one finished event.
  ASSERT_EQ(events_.size(), 1u + 1u + 1u) << "one chunk of a small body";
  EXPECT_EQ(events_.front(),
            R"({"event":"started","data":{"contentLength":)" + std::to_string(kDeb.size()) + "}}");
  EXPECT_EQ(events_.back(), R"({"event":"finished"})");
  // The last request is the package download, and it asks for plain bytes.
  EXPECT_TRUE(srv_.requests().back().ends_with("accept=application/octet-stream"));
  // The offer was taken.
  EXPECT_EQ(install().error(), "no pending update — check first");
}

// Both cases let pkexec fail with a non-zero status. In the first sudo succeeds and so does the
// install; in the second both fail and the error speaks of dpkg, not of either tool.
TEST_F(Updates, SudoStandsInWhenPkexecFails) {
  srv_.serve("/pkg", kDeb);
  struct Case {
    int pkexec, sudo;
    bool ok;
  } cases[] = {{126, 0, true}, {126, 1, false}};
  for (const auto& c : cases) {
    // Without this the sudo line of the first round would satisfy the log check in the second.
    fs::remove(log_);
    set_status("pkexec", c.pkexec);
    set_status("sudo", c.sudo);
    offer("0.2.0", "/pkg", sign(kDeb, "/pkg"));
    // An install takes the offer out of the slot, so each round has to fetch again.
    ASSERT_TRUE(fetch());
    auto r = install();
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(), "dpkg -i failed or was cancelled");
    }
    // The -n keeps sudo from asking for a password, so it fails instead of waiting for input.
    EXPECT_NE(log().find("sudo -n dpkg -i "), std::string::npos) << log();
    EXPECT_FALSE(temp_left());
  }
}

TEST_F(Updates, SignatureFaultsInstallNothing) {
  std::string tampered = kDeb;
  // One flipped bit keeps the length the same, so the signature is the check that has to notice
  // it.
  tampered[100] ^= 1;
  srv_.serve("/pkg", kDeb);
  srv_.serve("/tampered", tampered);
  srv_.serve("/notdeb", "plain text, signed");
  TestKey other;
  SignOptions edited;
  edited.alter_comment = true;
  SignOptions other_id;
  other_id.alter_key_id = true;
  SignOptions bad_alg;
  bad_alg.algorithm = "Ex";
  // Each row has one fault and expects the message of the check that should catch it. The tampered
  // row is signed for its own file name, so the bytes alone are wrong; the plain text is signed
  // correctly and therefore gets as far as the package format check. The last two rows fail by
  // HTTP status.
  struct Case {
    const char* name;
    std::string path;
    std::string signature;
    const char* part;
  } cases[] = {
      {"tampered package", "/tampered", sign(kDeb, "/tampered"), "does not match its signature"},
      {"trusted comment edited", "/pkg", key_.sign(kDeb, edited), "trusted comment"},
      {"another key id", "/pkg", key_.sign(kDeb, other_id), "another key"},
      {"another key", "/pkg", other.sign(kDeb), "another key"},
      {"wrong algorithm", "/pkg", key_.sign(kDeb, bad_alg), "unsupported signature algorithm"},
      {"not a package", "/notdeb", sign("plain text, signed", "/notdeb"), "not a Debian"},
      {"missing", "/nothing", sign(kDeb, "/nothing"),
       "Download request failed with status: 404 Not Found"},
      {"server error", "/fail", sign(kDeb, "/fail"),
       "Download request failed with status: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    events_.clear();
    offer("0.2.0", c.path, c.signature);
    ASSERT_TRUE(fetch()) << c.name;
    auto r = install();
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.part), std::string::npos) << c.name << ": " << r.error();
    // No install tool was started, whatever the stage at which the update was refused.
    EXPECT_EQ(log(), "") << c.name;
    EXPECT_FALSE(temp_left()) << c.name;
    // A failed install uses up the offer too; trying again takes a new check.
    EXPECT_TRUE(slot_.empty()) << c.name;
    // With a 404 the error page is not treated as a download, so not even the started event is
    // sent.
    if (std::string(c.name) == "missing") {
      EXPECT_TRUE(events_.empty());
    }
  }
}

// The events have to add up however the body arrives: in chunks without a length, after a
// redirect, or with no bytes at all.
TEST_F(Updates, BodiesWithoutLengthEmptyAndRedirected) {
  const std::string big = make_deb("0.2.0", 40000);
  srv_.serve("/chunked", big, /*chunked=*/true);
  // The redirect row expects these same bytes, served here under the redirect's target. Its
  // signature names "redirect", the file in the offered address, and not "pkg", where the download
  // ends up.
  srv_.serve("/pkg", big);
  struct Case {
    const char* path;
    std::string body;
    const char* started;  // the first event, or null for none
  } cases[] = {
      {"/chunked", big, R"({"event":"started","data":{"contentLength":null}})"},
      {"/redirect", big, nullptr},
      {"/empty", "", nullptr},
  };
  for (const auto& c : cases) {
    events_.clear();
    offer("0.2.0", c.path, sign(c.body, c.path));
    ASSERT_TRUE(fetch());
    auto r = install();
    std::uint64_t total = 0;
    for (const auto& e : events_) {
      auto j = Json::parse(e);
      // The chunk sizes are increments and not running totals, so their sum must equal the body
      // size.
      if (j["event"] == "progress") total += j["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(total, c.body.size()) << c.path;
    EXPECT_EQ(events_.back(), R"({"event":"finished"})") << c.path;
    if (c.started) {
      EXPECT_EQ(events_.front(), c.started);
    }
    if (c.body.empty()) {
      // Its signature over zero bytes is made like the others, so the refusal has to come from the
      // missing content.
      EXPECT_EQ(events_.size(), 1u);  // only "finished"
      EXPECT_FALSE(r);                // and an empty file is no package
    } else {
      EXPECT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(read_file(root_ / "pkexec.got"), c.body);
    }
  }
}

TEST_F(Updates, AStalledDownloadIsGivenUp) {
  // Shortened so that the test ends soon; the limit of 4 seconds below leaves room for a slow
  // machine around the 1 second window.
  cfg_.stall_window = std::chrono::milliseconds(1000);
  offer("0.2.0", "/stall", sign(kDeb, "/stall"));
  ASSERT_TRUE(fetch());
  auto t0 = std::chrono::steady_clock::now();
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("failed to download the update: ")) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  // The stall is reported as an error alone, with no started event before it.
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(log(), "");
  EXPECT_FALSE(temp_left());
}

TEST_F(Updates, TheCheckGoesThroughTheProxyInForce) {
  // A stub proxy that answers absolute-form requests itself; the update host never resolves.
  httplib::Server proxy;
  // The handler runs on the server's threads while the test reads targets from its own.
  std::mutex mu;
  std::vector<std::string> targets;
  proxy.Get(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lk(mu);
      targets.push_back(req.target);
    }
    res.set_content(
        R"({"version":"0.2.0","platforms":{"linux-x86_64-deb":{"url":"u","signature":"s"}}})",
        "application/json");
  });
  // One request for each connection, so that no idle kept-alive connection holds up stop() at the
  // end.
  proxy.set_keep_alive_max_count(1);
  // Bound before the thread starts, so the port is known here and can be written into the
  // settings.
  int port = proxy.bind_to_any_port("127.0.0.1");
  std::thread t([&] { proxy.listen_after_bind(); });
  while (!proxy.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  fs::create_directories(root_ / "cfg" / "quillberg");
  write_file(
      root_ / "cfg" / "quillberg" / "desktop.json",
      R"({"proxy_mode":"custom","proxy_url":"http://127.0.0.1:)" + std::to_string(port) + R"("})");
  platform::ScopedEnv cfg("XDG_CONFIG_HOME", (root_ / "cfg").string());
  platform::ScopedEnv base("QUILLBERG_UPDATE_BASE", "http://updates.test/update");
  // SetUp built its client before these settings existed, so it has to be replaced after
  // XDG_CONFIG_HOME points at them.
  cfg_.http = net::http_client_in_force();  // as the Network builds it for these settings
  // Called directly because fetch() would set the base address back to the loopback server.
  auto r = update_fetch(slot_, cfg_, "beta");
  // The server is stopped and its thread joined before the first ASSERT. A failing ASSERT returns
  // from the test, and destroying a thread that is still joinable ends the process.
  proxy.stop();
  t.join();
  ASSERT_TRUE(r && *r) << (r ? "no offer" : r.error());
  std::lock_guard lk(mu);
  // The proxy received the full address and the channel name became the file beta.json.
  EXPECT_EQ(targets, std::vector<std::string>{"http://updates.test/update/beta.json"});
}

TEST_F(Updates, FetchKeepsOrEmptiesTheSlot) {
  srv_.serve("/pkg", kDeb);
  offer("0.2.0", "/pkg", sign(kDeb, "/pkg"));
  ASSERT_TRUE(fetch());
  EXPECT_FALSE(slot_.empty());

  // A failed check leaves the offer.
  srv_.serve("/update/stable.json", "{not json");
  // This checks that the call itself failed; a check that finds nothing newer succeeds with an
  // empty optional instead.
  EXPECT_FALSE(fetch());
  // A newer version alone is not enough: the manifest has linux-x86_64, but a Debian install looks
  // for linux-x86_64-deb. The check fails and the earlier 0.2.0 offer stays in the slot.
  offer("0.3.0", "/pkg", "c2ln", "linux-x86_64");  // no package for this kind
  auto missing = fetch();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("no package for linux-x86_64-deb"), std::string::npos);
  EXPECT_FALSE(slot_.empty());

  // Nothing newer empties it.
  offer("0.2.0-beta.18", "/pkg", sign(kDeb, "/pkg"));
  auto none = fetch();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(install().error(), "no pending update — check first");
}

// The two manifests differ in what they offer, which shows the one that was read: beta has
// beta.19, one above the running beta.18, while stable has just the running version.
TEST_F(Updates, EndpointErrorsAndChannels) {
  srv_.serve(
      "/update/beta.json",
      R"({"version":"0.2.0-beta.19","platforms":{"linux-x86_64-deb":{"url":"u","signature":"s"}}})");
  offer("0.2.0-beta.18", "/pkg", "s");
  auto beta = fetch("beta");
  ASSERT_TRUE(beta && *beta);
  EXPECT_EQ((*beta)->version, "0.2.0-beta.19");
  auto cap = fetch("Beta");  // the stable manifest: nothing newer there
  ASSERT_TRUE(cap);
  EXPECT_FALSE(*cap);

  {
    // Kept in a block of its own so that this value is gone before the next override is set.
    platform::ScopedEnv base("QUILLBERG_UPDATE_BASE", "not a url");
    auto r = update_fetch(slot_, cfg_, "stable");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("bad update endpoint: ")) << r.error();
  }
  // The channel file is appended to the base, giving ".../update/broken.json#/stable.json". All
  // after the # is a fragment, which HTTP does not send, so the server is asked for
  // /update/broken.json and answers 500.
  platform::ScopedEnv base("QUILLBERG_UPDATE_BASE", srv_.url("/update/broken.json#"));
  auto failed = update_fetch(slot_, cfg_, "stable");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "update check failed with status: 500 Internal Server Error");
}

// Such builds still learn about a new version, but the answer says installable false and no offer
// is stored.
TEST_F(Updates, KindsThatDoNotInstallThemselves) {
  srv_.serve("/pkg", kDeb);
  struct Case {
    InstallKind kind;
    std::string pubkey;
    const char* target;
    const char* refusal;
  } cases[] = {
      {InstallKind::Dev, key_.public_key_text(), "linux-x86_64", "this build (dev) cannot"},
      {InstallKind::Rpm, key_.public_key_text(), "linux-x86_64-rpm", "this build (rpm) cannot"},
      {InstallKind::Deb, "", "linux-x86_64-deb", "no updater public key"},
  };
  for (const auto& c : cases) {
    cfg_.kind = c.kind;
    cfg_.pubkey = c.pubkey;
    offer("0.2.0", "/pkg", sign(kDeb, "/pkg"), c.target);
    auto info = fetch();
    ASSERT_TRUE(info && *info) << c.target;
    EXPECT_FALSE((*info)->installable);
    EXPECT_TRUE(slot_.empty());
    // Even an offer put there by hand is refused before any download.
    slot_.replace(Offer{"0.2.0", "0.2.0-beta.18", {}, {}, srv_.url("/pkg"), sign(kDeb, "/pkg")});
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.refusal), std::string::npos) << r.error();
    EXPECT_TRUE(events_.empty());
  }
  EXPECT_EQ(log(), "");
}

// The image may change just when both the signature and the file format are right; otherwise the
// old file stays byte for byte.
TEST_F(Updates, AppImageReplacedInPlaceOnlyWhenVerified) {
  cfg_.kind = InstallKind::AppImage;
  const fs::path image = root_ / "apps" / "Quillberg.AppImage";
  fs::create_directories(image.parent_path());
  // The same 11 header bytes with a short tail: a valid looking image that is easy to tell from
  // the new one.
  const std::string old_bytes = kAppImage.substr(0, 11) + "old";
  write_file(image, old_bytes, fs::perms(0755));
  cfg_.appimage = image;
  std::string tampered = kAppImage;
  tampered.back() ^= 1;
  srv_.serve("/new", kAppImage);
  srv_.serve("/tampered", tampered);
  srv_.serve("/deb", kDeb);

  // The order matters: the two refused rows come first, so the image still holds old_bytes when
  // they are checked. The accepted row comes last and overwrites it.
  struct Case {
    const char* path;
    std::string signature;
    bool ok;
  } cases[] = {
      {"/tampered", sign(kAppImage, "/tampered"), false},
      {"/deb", sign(kDeb, "/deb"), false},  // signed, but no AppImage
      {"/new", sign(kAppImage, "/new"), true},
  };
  for (const auto& c : cases) {
    offer("0.2.0", c.path, c.signature, "linux-x86_64");
    ASSERT_TRUE(fetch());
    auto r = install();
    EXPECT_EQ(r.has_value(), c.ok) << c.path << (r ? "" : ": " + r.error());
    EXPECT_EQ(read_file(image), c.ok ? kAppImage : old_bytes) << c.path;
    // The new file takes over the executable mode; without it the replaced image could not be
    // started.
    EXPECT_EQ(fs::status(image).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_FALSE(temp_left());
    // No stray sibling is left beside the image.
    EXPECT_EQ(std::distance(fs::directory_iterator(image.parent_path()), fs::directory_iterator()),
              1);
  }
  // An AppImage is started again from the image file and not from the path of the running program.
  // A Debian install, below, gets the given path back.
  EXPECT_EQ(relaunch_path(cfg_, "/proc/self/exe"), image);
  cfg_.kind = InstallKind::Deb;
  EXPECT_EQ(relaunch_path(cfg_, "/usr/bin/quillberg-desktop"), "/usr/bin/quillberg-desktop");
}

// The download and its signature are in order, so the failure comes from the replacing step. The
// error names the image, and the temporary download is removed all the same.
TEST_F(Updates, AppImageInAFolderNobodyCanWrite) {
  // /proc/self takes no new files, not even from root.
  cfg_.kind = InstallKind::AppImage;
  cfg_.appimage = "/proc/self/exe";
  srv_.serve("/new", kAppImage);
  offer("0.2.0", "/new", sign(kAppImage, "/new"), "linux-x86_64");
  ASSERT_TRUE(fetch());
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("failed to replace /proc/self/exe: ")) << r.error();
  EXPECT_FALSE(temp_left());
}

// An old release, genuinely signed, offered by the manifest as a newer one: the signed
// comment or the package's own version gives it away, and nothing is installed.
TEST_F(Updates, AnOlderSignedPackageIsNoNewerRelease) {
  const std::string old_deb = make_deb("0.1.0");
  const std::string rc_deb = make_deb("0.3.0~rc.1");
  srv_.serve("/quillberg-desktop_0.1.0_amd64.deb", old_deb);
  // The old package under the name of the new release: the address looks right and the bytes are
  // those of 0.1.0.
  srv_.serve("/quillberg-desktop_0.3.0_amd64.deb", old_deb);
  srv_.serve("/quillberg-desktop_0.3.0-rc.1_amd64.deb", rc_deb);
  const std::string old_name = "/quillberg-desktop_0.1.0_amd64.deb";
  const std::string new_name = "/quillberg-desktop_0.3.0_amd64.deb";
  SignOptions no_version;
  // Signed with the right key and file name but with no version field, which sign() would have
  // added.
  no_version.trusted_comment = "timestamp:1765843200\tfile:quillberg-desktop_0.1.0_amd64.deb";
  // The rows go one check deeper each time: version in the comment, version absent, file name,
  // then the version inside the package. In the fourth row the comment agrees with the offer in
  // full, so nothing but the package's control data gives it away. The last row must install:
  // "v0.3.0-rc.1" in the comment and "0.3.0~rc.1" in the package both mean the offered 0.3.0-rc.1.
  struct Case {
    const char* name;
    std::string version;  // offered
    std::string path;
    std::string signature;
    const char* error;  // null: installed
  } cases[] = {
      {"signed as 0.1.0, offered as 0.3.0", "0.3.0", old_name, sign(old_deb, old_name, "0.1.0"),
       "the update's signature is for version 0.1.0, not the offered 0.3.0"},
      {"signed without a version", "0.3.0", old_name, key_.sign(old_deb, no_version),
       "the update's signature names no version"},
      {"signed for another file", "0.3.0", new_name, sign(old_deb, old_name, "0.3.0"),
       "the update's signature does not name the offered file "
       "quillberg-desktop_0.3.0_amd64.deb"},
      {"the package says 0.1.0", "0.3.0", new_name, sign(old_deb, new_name, "0.3.0"),
       "the downloaded package is version 0.1.0, not the offered 0.3.0"},
      {"a Debian pre-release", "0.3.0-rc.1", "/quillberg-desktop_0.3.0-rc.1_amd64.deb",
       sign(rc_deb, "/quillberg-desktop_0.3.0-rc.1_amd64.deb", "v0.3.0-rc.1"), nullptr},
  };
  for (const auto& c : cases) {
    // The log and the copied package are cleared each round, so the checks below see this round's
    // install and not an earlier one.
    fs::remove(log_);
    fs::remove(root_ / "pkexec.got");
    offer(c.version, c.path, c.signature);
    auto info = fetch();
    ASSERT_TRUE(info && *info) << c.name;
    auto r = install();
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(read_file(root_ / "pkexec.got"), rc_deb) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      EXPECT_EQ(log(), "") << c.name;
    }
    EXPECT_FALSE(temp_left()) << c.name;
  }

  // An offer that is no newer than the running build, even when signed for what it says.
  fs::remove(log_);
  // Placed by hand because a check would not offer a version below the running one. The signature
  // agrees with the offer, so beta.17 against the running beta.18 is what refuses it; the install
  // compares again and does not rely on the check.
  slot_.replace(Offer{"0.2.0-beta.17",
                      "0.2.0-beta.18",
                      {},
                      {},
                      srv_.url(old_name),
                      sign(old_deb, old_name, "0.2.0-beta.17")});
  auto same = install();
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(),
            "the offered version 0.2.0-beta.17 is not newer than the running "
            "0.2.0-beta.18");
  EXPECT_EQ(log(), "");
}

// These image bytes carry no version of their own, so the signed comment is what shows that the
// file is 0.1.0 and not the offered 0.3.0. The running image must stay as it was.
TEST_F(Updates, AnOlderSignedAppImageLeavesTheImage) {
  cfg_.kind = InstallKind::AppImage;
  const fs::path image = root_ / "apps" / "Quillberg.AppImage";
  fs::create_directories(image.parent_path());
  const std::string running = kAppImage.substr(0, 11) + "running";
  write_file(image, running, fs::perms(0755));
  cfg_.appimage = image;
  srv_.serve("/Quillberg-0.1.0.AppImage", kAppImage);
  offer("0.3.0", "/Quillberg-0.1.0.AppImage", sign(kAppImage, "/Quillberg-0.1.0.AppImage", "0.1.0"),
        "linux-x86_64");
  ASSERT_TRUE(fetch());
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the update's signature is for version 0.1.0, not the offered 0.3.0");
  EXPECT_EQ(read_file(image), running);
  EXPECT_FALSE(temp_left());
}

TEST(SignedOffer, TheCommentNamesTheOfferedFileAndVersion) {
  // The expected file name is the last part of the path, percent-decoded and without query and
  // fragment: "quillberg%20desktop.deb?x=1#y" becomes "quillberg desktop.deb".
  const Offer offer{"0.3.0", "0.2.0", {}, {}, "https://dl.example/r/quillberg%20desktop.deb?x=1#y",
                    ""};
  // A file name with a space is accepted where tabs part the fields, and refused where spaces do.
  // The name has to match whole and in its decoded form, so "quillberg" and
  // "quillberg%20desktop.deb" both fail. The file is checked before the version: a comment with
  // neither gets the file message.
  struct Case {
    std::string comment;
    const char* error;  // null: accepted
  } cases[] = {
      {"timestamp:1\tfile:quillberg desktop.deb\tversion:0.3.0", nullptr},
      {"version:v0.3.0 file:quillberg desktop.deb", "does not name the offered file"},
      {"file:quillberg\tversion:0.3.0", "does not name the offered file"},
      {"version:0.3.0 file:quillberg%20desktop.deb", "does not name the offered file"},
      {"file:quillberg desktop.deb", "does not name the offered file"},
      {"timestamp:1", "does not name the offered file"},
      {"", "does not name the offered file"},
  };
  for (const auto& c : cases) {
    auto r = check_signed_offer(c.comment, offer, "0.2.0");
    EXPECT_EQ(r.has_value(), c.error == nullptr) << c.comment;
    if (!r && c.error) {
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.comment << ": " << r.error();
    }
  }
  // A name without spaces, so the rows below may part the fields with a space or a tab and test
  // the version alone.
  const Offer plain{"0.3.0", "0.2.0", {}, {}, "https://dl.example/r/q.deb", ""};
  // A leading v and build metadata do not count, so v0.3.0+build.7 matches 0.3.0. A pre-release is
  // a different version, yet 0.3.0 is newer than a running 0.3.0-rc.1. An empty version field is a
  // mismatch, while "versions:" is another field and leaves the version unnamed. An equal or
  // higher running version is refused even when the comment matches the offer.
  struct Versioned {
    std::string comment;
    std::string current;
    const char* error;
  } versioned[] = {
      {"file:q.deb version:v0.3.0+build.7", "0.2.0", nullptr},
      {"file:q.deb\tversion:0.3.0", "0.3.0-rc.1", nullptr},
      {"file:q.deb\tversion:0.3.0-rc.1", "0.2.0",
       "is for version 0.3.0-rc.1, not the offered 0.3.0"},
      {"file:q.deb\tversion:", "0.2.0", "is for version , not the offered 0.3.0"},
      {"file:q.deb\tversions:0.3.0", "0.2.0", "names no version"},
      {"file:q.deb\tversion:0.3.0", "0.3.0", "not newer than the running 0.3.0"},
      {"file:q.deb\tversion:0.3.0", "1.0.0", "not newer than the running 1.0.0"},
  };
  for (const auto& c : versioned) {
    auto r = check_signed_offer(c.comment, plain, c.current);
    EXPECT_EQ(r.has_value(), c.error == nullptr) << c.comment;
    if (!r && c.error) {
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.comment << ": " << r.error();
    }
  }
  // An empty version is shown as "(none)" so that the message stays readable.
  EXPECT_EQ(check_package_version("", "0.3.0").error(),
            "the downloaded package is version (none), not the offered 0.3.0");
  // The upstream part 0.3.1 differs from 0.3.0; the message gives the package version in full,
  // revision included.
  EXPECT_EQ(check_package_version("0.3.1-1", "0.3.0").error(),
            "the downloaded package is version 0.3.1-1, not the offered 0.3.0");
}

// The rows follow Debian's form epoch:upstream-revision. The epoch ends at the first colon and
// must be a number; the revision starts after the last hyphen. So "2:0.3.0-1" leaves 0.3.0 and
// matches, while "0.3.0-1-1" leaves 0.3.0-1 and does not. A "~" in the package stands for the
// hyphen of a pre-release, so 0.3.0~rc.1-1 equals 0.3.0-rc.1.
TEST(Install, PackageVersionIsTheOfferedUpstreamVersionWithAnyRevisionAndEpoch) {
  struct Case {
    const char* package;
    const char* offered;
    bool same;
  } cases[] = {
      // As the package is built: the Debian revision of its own, "~" for a pre-release.
      {"0.3.0-1", "0.3.0", true},
      {"0.3.0~rc.1-1", "0.3.0-rc.1", true},
      {"0.3.0-12", "v0.3.0", true},
      {"0.3.0", "0.3.0", true},
      {"0.3.0~rc.1", "0.3.0-rc.1", true},
      {"2:0.3.0-1", "0.3.0", true},
      {"1:0.3.0", "0.3.0", true},
      {"0.3.0+b1-1", "0.3.0", true},  // build metadata aside, as for the signature
      // Another upstream version, whatever the revision.
      {"0.3.1-1", "0.3.0", false},
      {"0.2.9-1", "0.3.0", false},
      {"0.3.0~rc.1-1", "0.3.0", false},
      {"0.3.0-1", "0.3.0-rc.1", false},
      {"0.3.0-rc.1", "0.3.0-rc.1", false},  // Debian reads "rc.1" as the revision
      {"0.3.0-1-1", "0.3.0", false},
      {"1:0.3.1", "0.3.0", false},
      // Not a Debian version.
      {"0.3.0-", "0.3.0", false},
      {"x:0.3.0", "0.3.0", false},
      {":0.3.0", "0.3.0", false},
      {"0.3.0-1:2", "0.3.0", false},
      {"-1", "0.3.0", false},
      {"1:", "0.3.0", false},
  };
  for (const auto& c : cases) {
    auto r = check_package_version(c.package, c.offered);
    // Compares the verdict alone, for malformed versions as well: they have to come back as an
    // error and not as a match.
    EXPECT_EQ(r.has_value(), c.same) << c.package << " vs " << c.offered;
  }
}

}  // namespace
}  // namespace qb::updater
