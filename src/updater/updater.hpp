#pragma once
// The application's self-update: check the release channel's manifest, keep the offer,
// download it with progress, verify its signature, install it by this build's package kind.
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace qb::net {
class HttpClient;
}

namespace qb::updater {

// How this build is packaged (values in this order).
enum class InstallKind { Nsis, AppImage, Pacman, Deb, Rpm, Pkg, Dev };

std::string_view install_kind_name(InstallKind k);
std::optional<InstallKind> install_kind_from_name(std::string_view name);
// The build's kind, turned into "appimage" when appimage names an existing regular file.
InstallKind detect_install_kind(InstallKind built, const std::optional<std::string>& appimage);
// This process's kind: the build setting and APPIMAGE, fixed at the first call.
InstallKind install_kind();
// The manifest's platform key for this kind (Linux names only).
std::string_view update_target(InstallKind k);
// Whether the updater installs this kind's packages itself.
bool self_installing(InstallKind k);

// SemVer 2.0 versions; a leading "v" is accepted.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};
std::optional<Version> parse_version(std::string_view text);
// Precedence: a pre-release sorts before its release, numeric identifiers numerically.
std::strong_ordering compare_versions(const Version& a, const Version& b);

// One update offered by a manifest.
struct Offer {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;  // YYYY-MM-DD, the date part of pub_date
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
};

// The manifest {version, notes?, pub_date?, platforms: {target: {url, signature}}}: an offer
// when it names a newer version than current for target, none when it does not.
std::expected<std::optional<Offer>, std::string> offer_from_manifest(
    std::string_view text, std::string_view target, std::string_view current_version);

// The update found by the last check, held until an install takes it.
class PendingUpdate {
 public:
  void replace(std::optional<Offer> offer) {
    std::lock_guard lk(mu_);
    offer_ = std::move(offer);
  }
  std::optional<Offer> take() {
    std::lock_guard lk(mu_);
    return std::exchange(offer_, std::nullopt);
  }
  bool empty() const {
    std::lock_guard lk(mu_);
    return !offer_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<Offer> offer_;
};

// What a check and an install need; the application builds it from its context, tests
// build their own.
struct UpdateConfig {
  std::string pubkey;  // base64 of the release minisign public-key file; empty: refuse
  std::string current_version;
  InstallKind kind = InstallKind::Dev;
  std::optional<std::filesystem::path> appimage;  // the file an AppImage update replaces
  std::filesystem::path temp_root;                // where private download folders go
  std::chrono::milliseconds check_timeout{30000};
  // A download slower than 1 byte/s over this window is given up.
  std::chrono::milliseconds stall_window{60000};
  // The client the check and the download go through: the application's Network's (tests
  // hand their own). None: both fail.
  std::shared_ptr<const net::HttpClient> http;
};

// The config of this process: kind, APPIMAGE and the temporary folder from the environment.
UpdateConfig process_update_config(std::string pubkey, std::string current_version);

// Answer of update_fetch.
struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  bool installable = false;
};
Json update_info_json(const UpdateInfo& info);

// Checks manifest_url for target, with the proxy in force for that URL.
std::expected<std::optional<Offer>, std::string> check_for_update(const UpdateConfig& cfg,
                                                                  const std::string& url,
                                                                  std::string_view target);

std::expected<std::optional<UpdateInfo>, std::string> update_fetch(PendingUpdate& slot,
                                                                   const UpdateConfig& cfg,
                                                                   std::string_view channel);

// The download's messages, in order: "started" with the length at the first chunk,
// "progress" for every chunk, "finished" after the last (alone for an empty body).
using EventSend = std::function<void(Json)>;
class DownloadEvents {
 public:
  explicit DownloadEvents(EventSend send) : send_(std::move(send)) {}
  void chunk(std::optional<std::uint64_t> content_length, std::uint64_t bytes);
  void finished();

 private:
  EventSend send_;
  bool started_ = false;
};

// A valid signature alone does not say which release it signed: an old, genuinely signed
// package could be offered as a newer one. The signature's trusted comment, which its global
// signature covers, must name the offered file ("file:" and the last segment of the offer's
// URL) and version ("version:"), in "key:value" fields separated by tabs (by spaces in a
// comment without a tab), and that version must be newer than the running one.
std::expected<void, std::string> check_signed_offer(std::string_view trusted_comment,
                                                    const Offer& offer,
                                                    std::string_view current_version);

// The package's own upstream version (a .deb's control field without its epoch and Debian
// revision, "~" read as "-") must be the offered one; errors name both.
std::expected<void, std::string> check_package_version(std::string_view package_version,
                                                       std::string_view offered_version);

// Takes the offer, downloads, verifies and installs it; the restart is a separate step.
std::expected<void, std::string> update_install(PendingUpdate& slot, const UpdateConfig& cfg,
                                                const EventSend& send);

// The program a restart starts: the AppImage when running from one, else the executable
// as it was resolved at start-up.
std::filesystem::path relaunch_path(const UpdateConfig& cfg, const std::filesystem::path& exe);

}  // namespace qb::updater
