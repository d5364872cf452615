// The download, its events, and the install by package kind.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "common/text.hpp"
#include "net/http_client.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "updater/minisign.hpp"
#include "updater/status_text.hpp"
#include "updater/updater.hpp"

namespace qb::updater {
namespace {

using platform::UniqueFd;

std::string errno_text(int e) {
  return std::strerror(e);
}

// write may take only part of the bytes, so the loop drops what was taken and goes on with the
// rest. After false, errno still holds the reason; callers must read it before any other call.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A private folder (mkdtemp, 0700) with one exclusively created file: nobody else can
// swap the package between its check and its install. Both are removed at scope end.
class PrivatePackage {
 public:
  // mkdtemp fills in the X's inside templ itself, hence the writable string. dir_ is set before
  // the file is opened, so when the open fails the destructor of p still removes the new folder.
  static std::expected<PrivatePackage, std::string> create(const std::filesystem::path& root,
                                                           std::string_view file_name) {
    std::string templ = (root / "quillberg-update-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      return std::unexpected("create temp dir: " + errno_text(errno));
    }
    PrivatePackage p;
    p.dir_ = templ;
    p.path_ = p.dir_ / std::string(file_name);
    // O_EXCL makes an existing name an error instead of opening it. The descriptor is opened for
    // reading too, because read_head and read_all later go through it and not through the path.
    p.fd_.reset(::open(p.path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!p.fd_) return std::unexpected("write package: " + errno_text(errno));
    return p;
  }
  // The exchange leaves the source with an empty dir_, which its destructor takes as nothing to
  // remove. Without it, returning p from create would delete the package that was just made.
  PrivatePackage(PrivatePackage&& o) noexcept
      : dir_(std::exchange(o.dir_, {})), path_(std::move(o.path_)), fd_(std::move(o.fd_)) {}
  PrivatePackage& operator=(PrivatePackage&&) = delete;
  // The file goes before the folder, since remove deletes only an empty directory. Errors land in
  // ec and are dropped: a destructor has nobody to report them to.
  ~PrivatePackage() {
    fd_.reset();
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    std::filesystem::remove(dir_, ec);
  }
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  // The whole file, read back through our own descriptor.
  std::expected<std::string, std::string> read_all() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return std::unexpected("read package: " + errno_text(errno));
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::pread(fd_.get(), out.data() + got, out.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      // A zero here means the file ended before the size fstat gave. pread sets no errno for that,
      // so it is reported as EIO.
      if (n <= 0) return std::unexpected("read package: " + errno_text(n < 0 ? errno : EIO));
      got += static_cast<std::size_t>(n);
    }
    return out;
  }
  // Gives fewer than n bytes when the file is shorter, so callers compare the size before looking
  // at fixed offsets.
  std::expected<std::string, std::string> read_head(std::size_t n) const {
    std::string out(n, '\0');
    ssize_t got = ::pread(fd_.get(), out.data(), n, 0);
    if (got < 0) return std::unexpected("read package: " + errno_text(errno));
    out.resize(static_cast<std::size_t>(got));
    return out;
  }

 private:
  PrivatePackage() = default;
  std::filesystem::path dir_;
  std::filesystem::path path_;
  UniqueFd fd_;
};

// The whole value must be one decimal number that fits 64 bits: "1024" gives 1024, while "1024x"
// or an overflowing number gives nullopt. The length then counts as unknown and the download still
// goes on.
std::optional<std::uint64_t> content_length(const net::HttpResponse& r) {
  auto v = r.header("content-length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return n;
}

// Streams the offer's package into pkg, hashing it and sending the events.
std::expected<std::array<std::uint8_t, 64>, std::string> download(const UpdateConfig& cfg,
                                                                  const std::string& url,
                                                                  const PrivatePackage& pkg,
                                                                  const EventSend& send) {
  DownloadEvents events(send);
  Blake2b512 hash;
  std::optional<std::uint64_t> length;
  // The callbacks can only answer true or false, so they leave the reason in bad_status or
  // write_errno. Both are read after send and ahead of resp's own error, so the message names the
  // real cause rather than a stopped transfer.
  long bad_status = 0;
  int write_errno = 0;
  net::HttpRequest req;
  req.url = url;
  req.headers.push_back({"Accept", "application/octet-stream"});
  req.stall_window = cfg.stall_window;
  req.on_head = [&](const net::HttpResponse& r) {
    if (r.status < 200 || r.status > 299) {
      bad_status = r.status;
      return false;
    }
    length = content_length(r);
    return true;
  };
  req.on_body = [&](std::string_view piece) {
    if (!write_all(pkg.fd(), piece)) {
      write_errno = errno;
      return false;
    }
    // Hashed only after the write succeeded, in the order of arrival, so the digest covers the
    // same bytes that went into the file.
    hash.update(piece);
    events.chunk(length, piece.size());
    return true;
  };
  if (!cfg.http) return std::unexpected("failed to download the update: no network client");
  auto resp = cfg.http->send(req);
  if (bad_status != 0) {
    return std::unexpected("Download request failed with status: " + status_text(bad_status));
  }
  if (write_errno != 0) return std::unexpected("write package: " + errno_text(write_errno));
  if (!resp) return std::unexpected("failed to download the update: " + resp.error().text);
  // The data is flushed before "finished" is sent. That event means downloaded, not verified:
  // update_install checks the signature afterwards and may still refuse the package.
  if (::fsync(pkg.fd()) != 0) return std::unexpected("write package: " + errno_text(errno));
  events.finished();
  return hash.finish();
}

// Writes the new image to a temporary file next to the target and renames it over the target, so
// that name holds either the whole old image or the whole new one. A failure before the rename
// leaves the old image as it was.
std::expected<void, std::string> replace_appimage(const std::filesystem::path& target,
                                                  const PrivatePackage& pkg) {
  auto fail = [&](const std::string& why) {
    return std::unexpected(fmt::format("failed to replace {}: {}", text::path_text(target), why));
  };
  auto head = pkg.read_head(11);
  if (!head) return std::unexpected(head.error());
  // Bytes 0 to 3 are the ELF magic and bytes 8 to 10 the mark of a type 2 AppImage, hence the 11
  // bytes read. The first literal is split because E is a hex digit and would otherwise be read as
  // part of the escape.
  if (head->size() < 11 ||
      head->substr(0, 4) !=
          "\x7f"
          "ELF" ||
      head->substr(8, 3) != "AI\x02") {
    return std::unexpected("downloaded update is not an AppImage");
  }
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return fail(errno_text(errno));
  auto bytes = pkg.read_all();
  if (!bytes) return std::unexpected(bytes.error());
  const std::filesystem::path dir = target.parent_path();
  // Same folder as the target, because rename cannot cross file systems. A target named
  // app.AppImage gets .app.AppImage.update- plus six random characters.
  std::string tmp = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return fail(errno_text(errno));
  // The error number comes in as an argument, so it is captured before unlink can overwrite errno.
  auto drop = [&](int e) {
    ::unlink(tmp.c_str());
    return fail(errno_text(e));
  };
  if (!write_all(fd.get(), *bytes)) return drop(errno);
  // mkostemp creates the file with mode 0600, which could not be started. The mask keeps the
  // permission bits and drops the file type: 0100755 becomes 0755.
  if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return drop(errno);
  if (::fsync(fd.get()) != 0) return drop(errno);
  // Flushed and closed before the rename, so a late write error still drops the temporary file
  // instead of putting a damaged image in place.
  if (int e = fd.close(); e != 0) return drop(e);
  // The running instance keeps its mounted old image; the next start finds the new one.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return drop(errno);
  // Syncing the folder makes the rename itself last through a power loss. A failure is ignored,
  // since the new image is already in place.
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) ::fsync(d.get());
  return {};
}

// Blocks until the child ends. A child that ran and failed still comes back as a value, so callers
// have to test success() as well.
std::expected<platform::ExitStatus, std::string> run_waited(const std::vector<std::string>& argv) {
  platform::SpawnOptions o;
  o.argv = argv;
  o.env = platform::env_block();
  o.in = platform::Stdio::Null;
  o.out = platform::Stdio::Inherit;
  o.err = platform::Stdio::Inherit;
  auto child = platform::spawn_process(o);
  if (!child) return std::unexpected(child.error());
  return platform::wait_process(child->pid);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The last path segment of a URL, percent-decoded: the name the release file was signed as.
std::string url_file_name(std::string_view url) {
  // Query and fragment are cut first, since either may contain a slash: a path ending in
  // /dl/a%2Bb.deb?x=1/2 gives a+b.deb.
  url = url.substr(0, url.find_first_of("?#"));
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    // Scheme and host are removed so that a URL without a path gives an empty name, which
    // check_signed_offer refuses, instead of passing the host off as a file name.
    url.remove_prefix(scheme + 3);
    auto path = url.find('/');
    url = path == std::string_view::npos ? std::string_view() : url.substr(path);
  }
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is kept.
  url = url.substr(url.rfind('/') + 1);
  std::string out;
  for (std::size_t i = 0; i < url.size(); ++i) {
    // Decoding comes after the split, so an encoded slash stays part of the name. A percent sign
    // without two hex digits after it is copied as it stands.
    if (url[i] == '%' && i + 2 < url.size()) {
      const int hi = hex_value(url[i + 1]), lo = hex_value(url[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += url[i];
  }
  return out;
}

// The value of the first "key:value" field of a trusted comment. Fields are separated by
// tabs, as minisign writes them, or by spaces in a comment without a tab.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view key) {
  // With a tab present, spaces belong to the values: in "file:a b.deb<tab>version:1.2.0" the key
  // file gives "a b.deb".
  const char sep = comment.find('\t') != std::string_view::npos ? '\t' : ' ';
  while (!comment.empty()) {
    const auto end = comment.find(sep);
    const std::string_view field = comment.substr(0, end);
    // The colon must follow the key directly, so "filename:x" does not match the key file. An
    // empty value, as in "file:", is found and returned empty. The result is a view into the
    // comment and must not outlive it.
    if (field.size() > key.size() && field.starts_with(key) && field[key.size()] == ':') {
      return field.substr(key.size() + 1);
    }
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Versions that name the same release ("v" prefix and build metadata aside).
bool same_version(std::string_view a, std::string_view b) {
  // A text that does not parse equals nothing, not even itself, so malformed versions are refused
  // by the callers.
  auto x = parse_version(a), y = parse_version(b);
  return x && y && compare_versions(*x, *y) == std::strong_ordering::equal;
}

// The .deb's own Version field, as dpkg reads it.
std::expected<std::string, std::string> deb_version(const PrivatePackage& pkg) {
  auto run = platform::run_capture({"dpkg-deb", "-f", pkg.path().string(), "Version"},
                                   platform::env_block());
  if (!run) return std::unexpected("could not read the package's version: " + run.error());
  if (!run->status.success()) {
    return std::unexpected("could not read the package's version: dpkg-deb " +
                           platform::exit_text(run->status));
  }
  return std::string(text::trim(run->out));
}

// Checks the file format, then the package's own version, and only then asks for administrator
// rights. The package file has to exist until dpkg ends; the caller's PrivatePackage keeps it and
// both commands are waited for.
std::expected<void, std::string> install_deb(const PrivatePackage& pkg,
                                             const std::string& offered_version) {
  auto head = pkg.read_head(21);
  if (!head) return std::unexpected(head.error());
  // The first 8 bytes are the magic of an ar archive and the next 13 the name of its first member,
  // 21 in all.
  if (head->size() < 21 || head->substr(0, 8) != "!<arch>\n" ||
      head->substr(8, 13) != "debian-binary") {
    return std::unexpected("downloaded update is not a Debian (.deb) package");
  }
  auto version = deb_version(pkg);
  if (!version) return std::unexpected(version.error());
  // dpkg -i also installs an older version, so the comparison must come before it.
  if (auto ok = check_package_version(*version, offered_version); !ok) {
    return std::unexpected(ok.error());
  }
  const std::string path = pkg.path().string();
  // pkexec asks the desktop for the administrator's consent; sudo -n covers a session
  // without a polkit agent and never prompts on a terminal that is not there.
  auto first = run_waited({"pkexec", "dpkg", "-i", path});
  // A pkexec that could not start and one that ended with a failure both lead on to sudo.
  if (first && first->success()) return {};
  auto second = run_waited({"sudo", "-n", "dpkg", "-i", path});
  if (!second) return std::unexpected("could not run dpkg: " + second.error());
  if (!second->success()) return std::unexpected("dpkg -i failed or was cancelled");
  return {};
}

}  // namespace

// "started" goes out with the first piece of the body, not with the response head. For pieces of
// 10 and 5 bytes and a known length of 15, the events are started with 15, progress with 10,
// progress with 5: chunkLength is the size of the piece, not the running total. An unknown length
// is sent as null.
void DownloadEvents::chunk(std::optional<std::uint64_t> content_length, std::uint64_t bytes) {
  if (!started_) {
    started_ = true;
    Json data = Json::object();
    data["contentLength"] = json_or_null(content_length);
    send_(Json{{"event", "started"}, {"data", std::move(data)}});
  }
  send_(Json{{"event", "progress"}, {"data", Json{{"chunkLength", bytes}}}});
}

// Does not depend on chunk: an empty body gives "finished" without a "started" before it.
void DownloadEvents::finished() {
  send_(Json{{"event", "finished"}});
}

// Ties the offer to what was signed: file name, version, and an increase over the running version.
// A valid signature alone would also fit an older package or another file by the same signer. Call
// it only once the signature over the trusted comment has been verified.
std::expected<void, std::string> check_signed_offer(std::string_view trusted_comment,
                                                    const Offer& offer,
                                                    std::string_view current_version) {
  const std::string file = url_file_name(offer.url);
  const auto signed_file = comment_field(trusted_comment, "file");
  // A missing file field is nullopt, which compares unequal to any name, so it is refused along
  // with a wrong one.
  if (file.empty() || signed_file != std::string_view(file)) {
    return std::unexpected(fmt::format("the update's signature does not name the offered file {}",
                                       file.empty() ? offer.url : file));
  }
  const auto signed_version = comment_field(trusted_comment, "version");
  if (!signed_version) return std::unexpected("the update's signature names no version");
  if (!same_version(*signed_version, offer.version)) {
    return std::unexpected(
        fmt::format("the update's signature is for version {}, not the offered {}", *signed_version,
                    offer.version));
  }
  auto offered = parse_version(offer.version);
  auto running = parse_version(current_version);
  // Equality is refused too: while 1.4.0 runs, an offer of 1.4.0 or 1.3.9 fails and 1.5.0 passes.
  if (!offered || !running ||
      compare_versions(*offered, *running) != std::strong_ordering::greater) {
    return std::unexpected(fmt::format("the offered version {} is not newer than the running {}",
                                       offer.version, current_version));
  }
  return {};
}

// The upstream part of a Debian version "[epoch:]upstream[-revision]": the revision is what
// follows the last "-". None when the epoch or the revision is malformed.
std::optional<std::string_view> debian_upstream(std::string_view v) {
  auto digits = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // The epoch goes first: "1:2.3.0-1" becomes "2.3.0-1" here, and the revision step below leaves
  // "2.3.0".
  if (auto colon = v.find(':'); colon != std::string_view::npos) {
    if (!digits(v.substr(0, colon))) return std::nullopt;
    v.remove_prefix(colon + 1);
  }
  // Only the last dash separates the revision: "1.2.0-rc1-2" gives "1.2.0-rc1", but "1.2.0-rc1"
  // gives "1.2.0" with rc1 as its revision.
  if (auto dash = v.rfind('-'); dash != std::string_view::npos) {
    auto rev = v.substr(dash + 1);
    auto rev_char = [](char c) {
      // isalnum is undefined for negative values, hence the cast for bytes above 127.
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '.' || c == '~';
    };
    if (rev.empty() || !std::all_of(rev.begin(), rev.end(), rev_char)) return std::nullopt;
    v = v.substr(0, dash);
  }
  if (v.empty()) return std::nullopt;
  return v;
}

std::expected<void, std::string> check_package_version(std::string_view package_version,
                                                       std::string_view offered_version) {
  auto upstream = debian_upstream(package_version);
  std::string v(upstream.value_or(""));
  // Debian marks a pre-release with a tilde where the offer uses a dash: "1.5.0~beta.2-1" loses
  // its revision, becomes "1.5.0-beta.2" and matches an offer of that version.
  std::replace(v.begin(), v.end(), '~', '-');
  if (!upstream || !same_version(v, offered_version)) {
    return std::unexpected(fmt::format("the downloaded package is version {}, not the offered {}",
                                       package_version.empty() ? "(none)" : package_version,
                                       offered_version));
  }
  return {};
}

// Sets neither http nor stall_window. With a null http, the download in update_install ends with
// an error, so the caller has to supply a client.
UpdateConfig process_update_config(std::string pubkey, std::string current_version) {
  UpdateConfig c;
  c.pubkey = std::move(pubkey);
  c.current_version = std::move(current_version);
  c.kind = install_kind();
  if (c.kind == InstallKind::AppImage) c.appimage = platform::env_get("APPIMAGE");
  auto tmp = platform::env_get("TMPDIR");
  // An empty TMPDIR counts as unset; it would otherwise put the package folder under the current
  // directory.
  c.temp_root = tmp && !tmp->empty() ? std::filesystem::path(*tmp) : "/tmp";
  return c;
}

// Refusals that need no network come first, then download, signature, signed comment and install,
// in that order: each step relies on the one before. pkg lives until the return, so the downloaded
// file and its folder are removed on success and failure alike.
std::expected<void, std::string> update_install(PendingUpdate& slot, const UpdateConfig& cfg,
                                                const EventSend& send) {
  auto offer = slot.take();
  if (!offer) return std::unexpected("no pending update — check first");
  if (!self_installing(cfg.kind)) {
    return std::unexpected(
        fmt::format("this build ({}) cannot install updates itself", install_kind_name(cfg.kind)));
  }
  if (cfg.pubkey.empty()) {
    return std::unexpected("updates are disabled: this build carries no updater public key");
  }
  if (cfg.kind == InstallKind::AppImage && (!cfg.appimage || cfg.appimage->empty())) {
    return std::unexpected("cannot update: the AppImage's own path is unknown");
  }
  // Key and signature are parsed before the download, so a malformed one costs no traffic and
  // sends no events.
  auto key = parse_public_key(cfg.pubkey);
  if (!key) return std::unexpected(key.error());
  auto sig = parse_signature(offer->signature);
  if (!sig) return std::unexpected(sig.error());

  auto pkg = PrivatePackage::create(cfg.temp_root, cfg.kind == InstallKind::Deb
                                                       ? "quillberg-desktop.deb"
                                                       : "quillberg-desktop.AppImage");
  if (!pkg) return std::unexpected(pkg.error());
  auto digest = download(cfg, offer->url, *pkg, send);
  if (!digest) return std::unexpected(digest.error());
  // The digest was built while streaming. The callback reads the whole file into memory, and only
  // if verify_package asks for it.
  auto ok = verify_package(*key, *sig, PackageDigest{*digest, [&] { return pkg->read_all(); }});
  if (!ok) return std::unexpected(ok.error());
  // Verified above, so the comment is the signer's own.
  if (auto bound = check_signed_offer(sig->trusted_comment, *offer, cfg.current_version); !bound) {
    return std::unexpected(bound.error());
  }

  if (cfg.kind == InstallKind::Deb) return install_deb(*pkg, offer->version);
  // An AppImage carries no version of its own that can be read without running or unpacking
  // it: the signed comment checked above is its version.
  return replace_appimage(*cfg.appimage, *pkg);
}

// A running AppImage has its executable inside the mounted old image, so starting exe again would
// bring back the old version. The path of the AppImage file leads to the replaced one.
std::filesystem::path relaunch_path(const UpdateConfig& cfg, const std::filesystem::path& exe) {
  if (cfg.kind == InstallKind::AppImage && cfg.appimage && !cfg.appimage->empty())
    return *cfg.appimage;
  return exe;
}

}  // namespace qb::updater
