// Manifest URL, package kinds, versions, the manifest and the update check.
#include <curl/curl.h>
#include <sys/stat.h>

#include <charconv>

#include "common/text.hpp"
#include "config/settings_keys.hpp"
#include "net/http_client.hpp"
#include "platform/env.hpp"
#include "updater/build_config.hpp"
#include "updater/manifest_url.hpp"
#include "updater/status_text.hpp"
#include "updater/updater.hpp"

namespace qb::updater {
namespace {

// The order follows the numeric values of InstallKind, since install_kind_name indexes this array
// with the enum and install_kind_from_name casts an index back. A new kind has to be added at the
// matching position, and the loop bound of 7 raised with it.
constexpr std::string_view kKindNames[] = {"nsis", "appimage", "pacman", "deb",
                                           "rpm",  "pkg",      "dev"};

// False for empty text, so callers need no separate check for a missing number.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Gives "0" as 0 and "10" as 10, but nothing for "", "010" or "1a".
std::optional<std::uint64_t> numeric_part(std::string_view s) {
  // SemVer: no leading zeros in numbers.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A digit string too large for 64 bits sets ec to an error here, so an overflowing version
  // number is refused rather than wrapped.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool identifier_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The result has at least one piece, and empty pieces are kept: "1..2" gives "1", "" and "2",
// which lets the callers' checks refuse doubled or trailing dots. The pieces are views into s, so
// the text behind it must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

// The YYYY-MM-DD that an RFC 3339 time begins with, as written.
std::optional<std::string> date_part(const std::string& t) {
  // "2024-05-01T10:00:00Z" gives "2024-05-01". The length check comes first because the indexing
  // and substr calls below rely on ten characters.
  if (t.size() < 10) return std::nullopt;
  std::string_view d(t.data(), 10);
  if (d[4] != '-' || d[7] != '-' || !all_digits(d.substr(0, 4)) || !all_digits(d.substr(5, 2)) ||
      !all_digits(d.substr(8, 2)))
    return std::nullopt;
  // std::stoi throws on text that isn't a number; the digit checks above rule that out.
  int month = std::stoi(std::string(d.substr(5, 2)));
  int day = std::stoi(std::string(d.substr(8, 2)));
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  // The date must end the text or be followed by a time separator, so "2024-05-0123" is refused
  // rather than cut to its first ten characters.
  if (t.size() > 10 && t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  return std::string(d);
}

// A missing key and a value of another type give the same empty result, so a null "notes" counts
// as absent.
std::optional<std::string> string_field(const SortedJson& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string update_manifest_url(std::string_view channel) {
  std::string base =
      platform::env_get("QUILLBERG_UPDATE_BASE").value_or(std::string(kDefaultUpdateBase));
  return base + "/" + (channel == "beta" ? "beta.json" : "stable.json");
}

std::string current_update_manifest_url() {
  return update_manifest_url(config::settings_release_channel().value_or("stable"));
}

std::string_view install_kind_name(InstallKind k) {
  return kKindNames[static_cast<int>(k)];
}

std::optional<InstallKind> install_kind_from_name(std::string_view name) {
  for (int i = 0; i < 7; ++i) {
    if (kKindNames[i] == name) return static_cast<InstallKind>(i);
  }
  return std::nullopt;
}

// A build made as one kind still counts as an AppImage when the given path names an existing
// regular file. A stale path, a directory or an empty value leaves the built kind in place.
InstallKind detect_install_kind(InstallKind built, const std::optional<std::string>& appimage) {
  if (appimage && !appimage->empty()) {
    struct stat st {};
    if (::stat(appimage->c_str(), &st) == 0 && S_ISREG(st.st_mode)) return InstallKind::AppImage;
  }
  return built;
}

InstallKind install_kind() {
  // Worked out once, on the first call; later changes to APPIMAGE have no effect in this process.
  // A build kind name that isn't in the table falls back to Dev.
  static const InstallKind kind =
      detect_install_kind(install_kind_from_name(kBuildInstallKind).value_or(InstallKind::Dev),
                          platform::env_get("APPIMAGE"));
  return kind;
}

std::string_view update_target(InstallKind k) {
  switch (k) {
    case InstallKind::AppImage:
      return "linux-x86_64";
    case InstallKind::Pacman:
      return "linux-x86_64-pacman";
    case InstallKind::Deb:
      return "linux-x86_64-deb";
    case InstallKind::Rpm:
      return "linux-x86_64-rpm";
    case InstallKind::Nsis:
      return "windows-x86_64";
    case InstallKind::Pkg:
    case InstallKind::Dev:
      break;
  }
  // A build that never installs itself still reads the portable package's entry, so the
  // page can tell of a new release.
  return "linux-x86_64";
}

// One of the two conditions for an installable update; update_fetch also requires a public key.
bool self_installing(InstallKind k) {
  return k == InstallKind::AppImage || k == InstallKind::Deb;
}

std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  // Build metadata goes first because it may itself hold a dash: in "1.2.3+a-b" the search below
  // would otherwise take "b" for a pre-release. It is checked for form and then dropped, so it
  // plays no part in comparisons.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.')) {
      if (!identifier_ok(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  std::string_view core = text;
  std::string_view pre;
  // The first dash ends the core, so later ones belong to the pre-release: "1.2.3-rc-1" gives the
  // single identifier "rc-1". A dash with nothing after it is refused.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  auto nums = split(core, '.');
  if (nums.size() != 3) return std::nullopt;
  Version v;
  auto a = numeric_part(nums[0]), b = numeric_part(nums[1]), c = numeric_part(nums[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  if (!pre.empty()) {
    for (auto id : split(pre, '.')) {
      if (!identifier_ok(id)) return std::nullopt;
      // Refusing "01" here is also what lets compare_versions order digit strings by length.
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0)
    return c;
  // With equal numbers, a version without a pre-release is the larger one: 1.0.0 comes after
  // 1.0.0-rc.1.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    // For rc.2 against rc.10, "rc" ties and then "2" is shorter than "10", so rc.2 is less.
    // Nothing is converted to an integer, so long digit strings cannot overflow.
    if (xn && yn) {
      // Equal-length digit strings compare as numbers; a longer one is larger.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier sorts before one with letters, so 1.0.0-1 is less than 1.0.0-alpha.
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // All shared identifiers tie here, so the version with more of them is larger: beta is less than
  // beta.1.
  return a.pre.size() <=> b.pre.size();
}

// There are three outcomes: an error for a manifest that can't be used, an empty optional when
// nothing newer is offered, and an Offer otherwise.
std::expected<std::optional<Offer>, std::string> offer_from_manifest(
    std::string_view text, std::string_view target, std::string_view current_version) {
  auto doc = parse_json_strict(text);
  if (!doc) return std::unexpected("the update manifest is not valid JSON: " + doc.error());
  if (!doc->is_object()) return std::unexpected("the update manifest is not a JSON object");
  auto version = string_field(*doc, "version");
  if (!version) return std::unexpected("the update manifest names no version");
  auto offered = parse_version(*version);
  if (!offered) {
    return std::unexpected("the update manifest's version " + text::quoted(*version) +
                           " is not a semantic version");
  }
  auto current = parse_version(current_version);
  if (!current) {
    return std::unexpected("this build's version " + text::quoted(current_version) +
                           " is not a semantic version");
  }
  auto platforms = doc->find("platforms");
  if (platforms == doc->end() || !platforms->is_object())
    return std::unexpected("the update manifest has no platforms");
  auto entry = platforms->find(std::string(target));
  if (entry == platforms->end() || !entry->is_object()) {
    return std::unexpected("the update manifest has no package for " + std::string(target));
  }
  auto url = string_field(*entry, "url");
  auto signature = string_field(*entry, "signature");
  if (!url || !signature) {
    return std::unexpected("the update manifest's entry for " + std::string(target) +
                           " needs a url and a signature");
  }
  // Compared after the entry checks, so a manifest lacking this target is reported as an error
  // even when the running version is current. Equal and older versions both give no offer, which
  // rules out downgrades.
  if (compare_versions(*offered, *current) != std::strong_ordering::greater) return std::nullopt;
  Offer o;
  // Drops the same single leading "v" that parse_version accepts, so "v1.4.0" is shown as "1.4.0".
  o.version = version->starts_with('v') ? version->substr(1) : *version;
  o.current_version = std::string(current_version);
  // Date and notes are optional: a missing or malformed one leaves its field empty and the offer
  // stands.
  if (auto pub = string_field(*doc, "pub_date")) o.date = date_part(*pub);
  o.notes = string_field(*doc, "notes");
  o.url = std::move(*url);
  o.signature = std::move(*signature);
  return o;
}

std::expected<std::optional<Offer>, std::string> check_for_update(const UpdateConfig& cfg,
                                                                  const std::string& url,
                                                                  std::string_view target) {
  // The shared client takes the proxy decision for this URL (none at all when it bypasses
  // or its proxy text is refused), and never the proxy variables written for children.
  net::HttpRequest req;
  req.url = url;
  req.headers.push_back({"Accept", "application/json"});
  req.timeout = cfg.check_timeout;
  if (!cfg.http) return std::unexpected("update check failed: no network client");
  auto resp = cfg.http->send(req);
  if (!resp) return std::unexpected("update check failed: " + resp.error().text);
  // Any status outside 200 to 299 ends the check here, so an error page's body isn't parsed as a
  // manifest.
  if (resp->status < 200 || resp->status > 299) {
    return std::unexpected("update check failed with status: " + status_text(resp->status));
  }
  return offer_from_manifest(resp->body, target, cfg.current_version);
}

// Runs the check and records the result in slot for a later install. Each error returns before
// slot.replace, so a failed check leaves an earlier pending offer as it was.
std::expected<std::optional<UpdateInfo>, std::string> update_fetch(PendingUpdate& slot,
                                                                   const UpdateConfig& cfg,
                                                                   std::string_view channel) {
  const std::string url = update_manifest_url(channel);
  {
    CURLU* u = curl_url();
    // The URL is parsed before any request, so a malformed base gives its own message instead of a
    // network error. A null handle means that curl could not allocate one.
    CURLUcode rc = u ? curl_url_set(u, CURLUPART_URL, url.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
    curl_url_cleanup(u);
    if (rc != CURLUE_OK)
      return std::unexpected(std::string("bad update endpoint: ") + curl_url_strerror(rc));
  }
  auto found = check_for_update(cfg, url, update_target(cfg.kind));
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    // Nothing newer was found, so an offer left by an earlier check is cleared.
    slot.replace(std::nullopt);
    return std::nullopt;
  }
  const Offer& o = **found;
  // Filled before the move below, because o refers into found and its strings may be emptied by
  // then.
  UpdateInfo info{o.version, o.current_version, o.date, o.notes,
                  self_installing(cfg.kind) && !cfg.pubkey.empty()};
  // An update this build can't install is still reported to the caller, but the slot is cleared so
  // that no offer is left pending.
  slot.replace(info.installable ? std::move(*found) : std::nullopt);
  return info;
}

Json update_info_json(const UpdateInfo& info) {
  Json j = Json::object();
  j["version"] = info.version;
  j["currentVersion"] = info.current_version;
  // Absent date and notes still get their keys, so the object has the same five keys each time.
  j["date"] = json_or_null(info.date);
  j["notes"] = json_or_null(info.notes);
  j["installable"] = info.installable;
  return j;
}

}  // namespace qb::updater
