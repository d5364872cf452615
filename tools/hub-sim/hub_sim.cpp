/*
 * Plays a model hub over plain HTTP/1.1 on loopback ports, with delays, refusals and broken
 * downloads that the caller scripts per file or per route. The caller fills repositories, calls
 * start(), and afterwards reads the request log and the byte counts. Each port has an accepting
 * thread and each connection its own thread, which takes one request through serve() and, for file
 * contents, on to serve_file(). mu_ guards the repositories, the log and the counts, and conn_mu_
 * the list of connections. stop() wakes the scripted waits and joins every thread.
 */
#include "hub_sim.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <system_error>

namespace qb::hubsim {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Decodes %XX only: "a%2Fb" becomes "a/b", while "+" stays as it is. A "%" with fewer than two
// characters after it is copied unchanged.
std::string url_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool send_all(int fd, const char* d, std::size_t n) {
  while (n > 0) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that hung
    // up into an error return instead of a SIGPIPE, which would end the process.
    const ssize_t w = ::send(fd, d, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    d += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool send_str(int fd, const std::string& s) {
  return send_all(fd, s.data(), s.size());
}

// Sends a whole answer and tells the client that the connection closes. extra holds complete
// header lines, each with its own CRLF, since the next header follows it directly.
void respond(int fd, int status, const std::string& body,
             const std::string& type = "application/json", const std::string& extra = "") {
  send_str(fd, fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}"
                           "Connection: close\r\n\r\n",
                           status, type, body.size(), extra) +
                   body);
}

// Two lower-case digits per byte: 40 characters for SHA-1, 64 for SHA-256.
std::string hex_digest(const EVP_MD* md_type, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, md_type, nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// One parameter of a query string, as sent (not decoded).
std::optional<std::string> query_param(const std::string& query, const std::string& name) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    const std::string item = query.substr(pos, amp - pos);
    const auto eq = item.find('=');
    // Without "=", eq is npos and the whole item is the name. In "a=1&b", b gives an empty string
    // and c gives nullopt; of a repeated name the first wins.
    if (item.substr(0, eq) == name) return eq == std::string::npos ? "" : item.substr(eq + 1);
    pos = amp + 1;
  }
  return std::nullopt;
}

// "{org}/{name}/rest" -> repo, rest.
bool split_repo(const std::string& s, std::string& repo, std::string& rest) {
  // "org/name/tree/main" gives "org/name" and "tree/main"; "org/name" alone gives an empty rest.
  // Only a string without any slash fails.
  const auto a = s.find('/');
  if (a == std::string::npos) return false;
  const auto b = s.find('/', a + 1);
  repo = s.substr(0, b);
  rest = b == std::string::npos ? "" : s.substr(b + 1);
  return true;
}

}  // namespace

HubSim::HubSim() {
  // A new secret for each simulator, so a URL signed by one instance is refused by another.
  std::random_device rd;
  secret_ = fmt::format("{:08x}{:08x}{:08x}{:08x}", rd(), rd(), rd(), rd());
}

bool HubSim::lfs_by_name(const std::string& path) {
  // The large-file patterns a model repository's .gitattributes usually names.
  static const char* const kLfs[] = {".safetensors", ".bin", ".gguf", ".pt",      ".pth",
                                     ".ckpt",        ".h5",  ".onnx", ".msgpack", ".npz",
                                     ".model",       ".zip", ".tar",  ".gz",      ".pkl"};
  // Lower-cased first, so "Model.GGUF" matches as well.
  const std::string l = lower(path);
  return std::any_of(std::begin(kLfs), std::end(kLfs),
                     [&](const char* ext) { return l.ends_with(ext); });
}

std::string HubSim::git_blob_oid(const std::string& data) {
  // Git hashes a blob as "blob <size>", a NUL byte and then the contents. The NUL is pushed on its
  // own because inside the format string it would end the literal.
  std::string blob = fmt::format("blob {}", data.size());
  blob.push_back('\0');
  blob += data;
  return hex_digest(EVP_sha1(), blob);
}

bool HubSim::is_lfs(const std::string& path, const File& f) {
  // A scripted value wins over the file name in either direction.
  return f.script.lfs.value_or(lfs_by_name(path));
}

std::string HubSim::lfs_pointer(const File& f) {
  return fmt::format("version https://git-lfs.github.com/spec/v1\noid sha256:{}\nsize {}\n", f.oid,
                     f.data->size());
}

std::string HubSim::stored_oid(const std::string& path, const File& f) {
  // Git stores a large file as its small pointer text, so the blob id is that of the pointer and
  // not of the contents.
  return git_blob_oid(is_lfs(path, f) ? lfs_pointer(f) : *f.data);
}

std::string HubSim::entry_json(const std::string& path, const File& f, bool upper_oid) {
  nlohmann::json e{
      {"type", "file"}, {"oid", stored_oid(path, f)}, {"size", f.data->size()}, {"path", path}};
  // no_lfs leaves out the "lfs" part alone: "oid" above is still the pointer's id, so the client
  // gets no SHA-256 of the contents from this entry.
  if (is_lfs(path, f) && !f.script.no_lfs) {
    std::string oid = f.oid;
    if (upper_oid) {
      for (auto& c : oid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    e["lfs"] = {{"oid", oid}, {"size", f.data->size()}, {"pointerSize", lfs_pointer(f).size()}};
  }
  return e.dump();
}

std::string HubSim::signature(const std::string& repo, const std::string& path,
                              const std::string& expires) const {
  // Repository, path and expiry are all hashed in, so changing one of them in a /cdn/ URL makes
  // its signature fail.
  return hex_digest(EVP_sha256(), secret_ + "\n" + repo + "/" + path + "\n" + expires);
}

std::string HubSim::commit_for(const Repo& r, const std::string& rev) const {
  // Anything 40 characters long is taken for a commit id and echoed back unchecked. Other names,
  // such as "main", resolve to the current commit, or to 40 zeros when the repository has none.
  if (rev.size() == 40) return rev;
  return r.commits.empty() ? std::string(40, '0') : r.commits[r.current];
}

// Returns true once it has sent a refusal, and the caller must then stop. It takes mu_ itself, so
// call it before locking; the answer is sent after the lock is released.
bool HubSim::refuse_repo(int fd, const LoggedRequest& req, const std::string& repo) {
  bool missing = false;
  bool gated = false;
  {
    std::lock_guard lock(mu_);
    auto it = repos_.find(repo);
    missing = it == repos_.end();
    gated = !missing && it->second.gated;
  }
  if (missing) {
    // As the hub: a repository it does not have is not told from one the caller may not see.
    respond(fd, 401, R"({"error":"Repository Not Found"})", "application/json",
            "X-Error-Code: RepoNotFound\r\n");
    return true;
  }
  if (gated) {
    // The token's value is not looked at: with an Authorization header the answer is 403, without
    // one 401.
    const bool token = req.headers.contains("authorization");
    respond(fd, token ? 403 : 401,
            fmt::format(R"({{"error":"Access to model {} is restricted."}})", repo),
            "application/json", "X-Error-Code: GatedRepo\r\n");
    return true;
  }
  return false;
}

void HubSim::set_gated(const std::string& repo, bool gated) {
  std::lock_guard lock(mu_);
  repos_[repo].gated = gated;
}

void HubSim::serve_tree(int fd, const std::string& repo, const std::string& dir, bool recursive) {
  std::string prefix = dir;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // The closing slash keeps "sub" from matching "subway/a.bin". An empty prefix matches every
  // file, which lists the whole repository.
  if (!prefix.empty()) prefix += '/';
  std::map<std::string, std::string> entries;  // path -> JSON, in path order
  {
    std::lock_guard lock(mu_);
    // at() relies on the caller having passed refuse_repo(), which has already answered for a
    // repository that does not exist.
    const auto& r = repos_.at(repo);
    for (const auto& [path, f] : r.files) {
      if (!path.starts_with(prefix)) continue;
      const std::string rel = path.substr(prefix.size());
      auto slash = rel.find('/');
      if (slash == std::string::npos || recursive) entries[path] = entry_json(path, f, false);
      // The folders on the way, or only the first level without recursive.
      while (slash != std::string::npos) {
        // For "a/b/c.txt" a recursive listing adds the folders "a" and "a/b"; without recursive it
        // adds "a" alone and leaves out the file. Folders shared by several files are kept once,
        // as emplace() ignores a path already there. Their oid is a hash made from the path, not
        // from the contents.
        const std::string d = prefix + rel.substr(0, slash);
        entries.emplace(
            d,
            nlohmann::json{
                {"type", "directory"}, {"oid", git_blob_oid("tree " + d)}, {"size", 0}, {"path", d}}
                .dump());
        if (!recursive) break;
        slash = rel.find('/', slash + 1);
      }
    }
  }
  // Folders exist only through their files, so no entries means no such folder. An empty
  // repository's root still answers with an empty list.
  if (entries.empty() && !prefix.empty()) {
    return respond(fd, 404, R"({"error":"Entry not found"})", "application/json",
                   "X-Error-Code: EntryNotFound\r\n");
  }
  std::string body = "[";
  for (const auto& [path, json] : entries) {
    if (body.size() > 1) body += ',';
    body += json;
  }
  body += ']';
  respond(fd, 200, body);
}

HubSim::~HubSim() {
  stop();
}

std::string HubSim::sha256_hex(const std::string& data) {
  return hex_digest(EVP_sha256(), data);
}

std::string HubSim::endpoint() const {
  // The port is known once start() has bound it, so ask after that.
  return fmt::format("http://{}:{}", address_, port_[0]);
}

void HubSim::start(std::uint16_t port) {
  for (int i = 0; i < kPorts; ++i) {
    listen_[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_[i], SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The second port is on another loopback address: a different host for redirects.
    in_addr own{};
    // inet_pton gives network order; after ntohl the top byte is the first number of the address,
    // so any 127.x.x.x passes and everything else throws.
    if (::inet_pton(AF_INET, address_.c_str(), &own) != 1 || (ntohl(own.s_addr) >> 24) != 127) {
      throw std::runtime_error("hub-sim: the address must be a loopback one");
    }
    a.sin_addr.s_addr = i == 1 ? htonl(INADDR_LOOPBACK + 1) : own.s_addr;
    // Only the first listener gets the port asked for. The others pass 0, which lets the system
    // choose, and getsockname() below reads back what was chosen.
    a.sin_port = htons(i == 0 ? port : 0);
    if (::bind(listen_[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_[i], 64) != 0) {
      throw std::runtime_error("hub-sim: cannot listen");
    }
    socklen_t l = sizeof a;
    ::getsockname(listen_[i], reinterpret_cast<sockaddr*>(&a), &l);
    port_[i] = ntohs(a.sin_port);
  }
  // Threads start after every port is bound: redirects name port_[1] and port_[2], and a failed
  // bind throws before any thread exists.
  for (int i = 0; i < kPorts; ++i) acceptors_.emplace_back([this, i] { accept_loop(i); });
}

void HubSim::stop() {
  // The destructor calls stop() too, so a second call must do nothing.
  if (stopping_.exchange(true)) return;
  {
    // Waiters hold mu_ from testing stopping_ until they sleep. Taking it here means each of them
    // either sees the flag or is already asleep when the notification comes.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // The acceptors go first: they poll the listening sockets closed below, and they could still add
  // connections to the list taken after that.
  for (auto& t : acceptors_) t.join();
  for (int fd : listen_) {
    if (fd >= 0) ::close(fd);
  }
  std::list<Conn> conns;
  {
    std::lock_guard lock(conn_mu_);
    // The threads are joined outside conn_mu_, because each takes that mutex to set done before it
    // ends. Swapping a list leaves its elements in place, so their references to their own Conn
    // stay valid.
    conns.swap(conns_);
  }
  for (auto& c : conns) c.thread.join();
}

void HubSim::accept_loop(int index) {
  while (!stopping_) {
    pollfd p{listen_[index], POLLIN, 0};
    // The short timeout is what lets the loop notice stopping_ within about 50 ms.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_[index], nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held while the thread is created, so the new thread cannot set done before conn.thread has
    // been assigned. Finished threads are joined here, at the next connection, so the list does
    // not keep growing.
    std::lock_guard lock(conn_mu_);
    conns_.remove_if([](Conn& c) {
      if (!c.done) return false;
      c.thread.join();  // it has only to return
      return true;
    });
    // The thread keeps a reference to this element, which needs a container that does not move its
    // elements, as std::list.
    auto& conn = conns_.emplace_back();
    try {
      conn.thread = std::thread([this, fd, index, &conn] {
        serve(fd, index);
        ::close(fd);
        std::lock_guard done_lock(conn_mu_);
        conn.done = true;
      });
    } catch (const std::system_error&) {
      conns_.pop_back();
      ::close(fd);
    }
  }
}

void HubSim::add_file(const std::string& repo, const std::string& path, std::string data) {
  std::lock_guard lock(mu_);
  auto& r = repos_[repo];
  // A repository's first file gives it a default commit, so that it resolves without
  // set_commits().
  if (r.commits.empty()) r.commits.push_back(std::string(40, 'a'));
  // order keeps the sequence in which files were added, for the "siblings" list. Adding a path
  // again replaces its contents but keeps its place, its script and its count of served downloads.
  if (!r.files.contains(path)) r.order.push_back(path);
  auto& f = r.files[path];
  // The hash is taken before data is moved away. A download already running holds its own pointer
  // to the old contents.
  f.oid = sha256_hex(data);
  f.data = std::make_shared<const std::string>(std::move(data));
}

void HubSim::set_commits(const std::string& repo, std::vector<std::string> commits) {
  std::lock_guard lock(mu_);
  repos_[repo].commits = std::move(commits);
  repos_[repo].current = 0;
}

void HubSim::advance_commit(const std::string& repo) {
  std::lock_guard lock(mu_);
  auto& r = repos_[repo];
  // Stays on the last commit once it is reached.
  if (r.current + 1 < r.commits.size()) ++r.current;
}

void HubSim::script(const std::string& repo, const std::string& path, FileScript s) {
  std::lock_guard lock(mu_);
  // Add the file first: add_file() gives it contents, oid and its place in the order. The served
  // count is not reset, so after two downloads a script with faults = 3 spoils just one more.
  repos_[repo].files[path].script = std::move(s);
}

void HubSim::load_folder(const std::filesystem::path& root) {
  for (const auto& org : std::filesystem::directory_iterator(root)) {
    if (!org.is_directory()) continue;
    for (const auto& name : std::filesystem::directory_iterator(org.path())) {
      if (!name.is_directory()) continue;
      const std::string repo =
          org.path().filename().string() + "/" + name.path().filename().string();
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::recursive_directory_iterator(name.path())) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      // Directory order is unspecified. Sorting makes the commit id below, a hash over names and
      // contents, the same each time for the same folder.
      std::sort(files.begin(), files.end());
      std::string ids;
      for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto rel = std::filesystem::relative(f, name.path()).generic_string();
        ids += rel + sha256_hex(data);
        add_file(repo, rel, std::move(data));
      }
      // Cut to 40 characters, the length commit_for() takes for a commit id. It replaces the
      // default that add_file() set.
      set_commits(repo, {sha256_hex(ids).substr(0, 40)});
    }
  }
}

// Waits for a scripted delay, which release_stalls() can cut short. False means the simulator is
// stopping and the caller should return without an answer.
bool HubSim::hold(int ms) {
  if (ms <= 0) return true;
  std::unique_lock lock(mu_);
  // Comparing with the epoch at the start frees waits already begun, while one that starts after a
  // release waits its full time.
  const auto epoch = stall_epoch_;
  cv_.wait_for(lock, std::chrono::milliseconds(ms),
               [&] { return stopping_ || stall_epoch_ != epoch; });
  return !stopping_;
}

void HubSim::release_stalls() {
  std::lock_guard lock(mu_);
  ++stall_epoch_;
  cv_.notify_all();
}

std::vector<LoggedRequest> HubSim::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::size_t HubSim::count(const std::string& method, const std::string& prefix) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const auto& r) {
    // target is the request line's text, undecoded and with its query, so give the prefix in that
    // form.
    return r.method == method && r.target.starts_with(prefix);
  }));
}

// Body bytes handed to the socket, summed over all downloads of the file, broken ones included.
// Headers and HEAD requests do not count.
std::uint64_t HubSim::bytes_sent(const std::string& repo, const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = sent_.find(repo + "/" + path);
  return it == sent_.end() ? 0 : it->second;
}

void HubSim::serve(int fd, int index) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string buf;
  char tmp[8192];
  std::size_t head_end = std::string::npos;
  // The blank line may arrive split over two reads, so the whole buffer is searched each time. The
  // poll timeout lets an idle connection end when the simulator stops.
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      if (stopping_) return;
      continue;
    }
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  LoggedRequest req;
  req.port_index = index;
  {
    const std::string head = buf.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const auto sp1 = first.find(' ');
    // "GET /x HTTP/1.1" gives the method "GET" and the target "/x"; the version is ignored.
    const auto sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      const std::string line = head.substr(pos, e - pos);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        // Names are stored in lower case, so look them up that way. Of a repeated header the last
        // one stays.
        req.headers[lower(line.substr(0, colon))] = v;
      }
      pos = e + 2;
    }
  }
  // The read that completed the head may already hold part of the body; the loop below fetches the
  // rest up to Content-Length.
  req.body = buf.substr(head_end + 4);
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    const auto want = std::stoull(it->second);
    while (req.body.size() < want) {
      const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      req.body.append(tmp, static_cast<std::size_t>(n));
    }
  }
  {
    // Logged before any answer goes out, so a client that has its answer can rely on requests()
    // showing the request. One whose body breaks off is not logged.
    std::lock_guard lock(mu_);
    log_.push_back(req);
  }
  // The query never belongs to a revision or a path; each piece is decoded on its own, so
  // an encoded "/" in a revision stays inside it.
  std::string raw = req.target;
  std::string query;
  if (const auto q = raw.find('?'); q != std::string::npos) {
    query = raw.substr(q + 1);
    raw.resize(q);
  }
  std::string repo;
  std::string rest;
  // Cuts before it decodes: "a%2Fb/x.bin" returns "a/b" and leaves "x.bin" in tail, still encoded.
  auto first_segment = [](const std::string& r, std::string& tail) {
    const auto slash = r.find('/');
    tail = slash == std::string::npos ? "" : r.substr(slash + 1);
    return url_decode(r.substr(0, slash));
  };
  if ((req.method == "GET" || req.method == "HEAD") && raw.starts_with("/api/models/")) {
    if (!split_repo(raw.substr(12), repo, rest)) return respond(fd, 404, "{}");
    repo = url_decode(repo);
    if (rest.starts_with("tree/")) {
      if (refuse_repo(fd, req, repo)) return;
      std::string dir;
      // The revision is skipped: the listing is the same whichever one is asked for.
      first_segment(rest.substr(5), dir);
      const auto rec = query_param(query, "recursive");
      return serve_tree(fd, repo, url_decode(dir), rec && (*rec == "1" || *rec == "true"));
    }
    if (!rest.starts_with("revision/")) return respond(fd, 404, "{}");
    const std::string rev = url_decode(rest.substr(9));
    // The scripted delay and status come before the repository check, so they also apply to
    // repositories that do not exist.
    if (!hold(repo_info_delay_ms.load())) return;
    const int st = repo_info_status.load();
    if (st != 200) return respond(fd, st, R"({"error":"scripted"})");
    if (refuse_repo(fd, req, repo)) return;
    std::lock_guard lock(mu_);
    auto it = repos_.find(repo);
    if (it == repos_.end()) return respond(fd, 404, R"({"error":"Repository not found"})");
    nlohmann::json j;
    if (!repo_info_no_sha) j["sha"] = commit_for(it->second, rev);
    j["siblings"] = nlohmann::json::array();
    // File names in the order they were added, unlike the tree listing, which is sorted by path.
    for (const auto& p : it->second.order) j["siblings"].push_back({{"rfilename", p}});
    return respond(fd, 200, j.dump());
  }
  if (req.method == "POST" && raw.starts_with("/api/models/")) {
    if (!split_repo(raw.substr(12), repo, rest) || !rest.starts_with("paths-info/")) {
      return respond(fd, 404, "{}");
    }
    repo = url_decode(repo);
    if (!hold(paths_info_delay_ms.load())) return;
    const int st = paths_info_status.load();
    if (st != 200) return respond(fd, st, R"({"error":"scripted"})");
    {
      std::lock_guard lock(mu_);
      // A scripted body is sent word for word, before the repository is even looked up.
      if (paths_info_body) return respond(fd, 200, *paths_info_body);
    }
    if (refuse_repo(fd, req, repo)) return;
    std::lock_guard lock(mu_);
    auto it = repos_.find(repo);
    if (it == repos_.end()) return respond(fd, 404, "{}");
    std::string out = "[";
    // Parsed without exceptions: malformed JSON gives a value that is not an object, and the
    // answer is an empty list.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_object() && body.contains("paths") && body["paths"].is_array()) {
      for (const auto& p : body["paths"]) {
        if (!p.is_string()) continue;
        auto f = it->second.files.find(p.get<std::string>());
        // Unknown paths and those scripted with omit_meta are left out without an error, so the
        // answer can be shorter than the question.
        if (f == it->second.files.end() || f->second.script.omit_meta) continue;
        if (out.size() > 1) out += ',';
        out += entry_json(f->first, f->second, paths_info_upper_oid);
      }
    }
    out += ']';
    return respond(fd, 200, out);
  }
  if (req.method == "GET" && raw.starts_with("/cdn/")) {
    if (!split_repo(raw.substr(5), repo, rest)) return respond(fd, 404, "{}");
    repo = url_decode(repo);
    const std::string path = url_decode(rest);
    // The file host takes only the URL the hub signed, with its query as given.
    const auto expires = query_param(query, "X-Amz-Expires");
    const auto sig = query_param(query, "X-Amz-Signature");
    if (!expires || !sig || *sig != signature(repo, path, *expires)) {
      return respond(fd, 403, "<Error><Code>AccessDenied</Code></Error>", "application/xml");
    }
    // With via_cdn set, the hub's headers, scripted statuses and redirects are all skipped, and
    // the bytes are sent directly.
    return serve_file(fd, req, repo, path, "", true);
  }
  if ((req.method == "GET" || req.method == "HEAD") && split_repo(raw.substr(1), repo, rest) &&
      rest.starts_with("resolve/")) {
    repo = url_decode(repo);
    std::string path;
    const std::string rev = first_segment(rest.substr(8), path);
    if (path.empty()) return respond(fd, 404, "{}");
    if (refuse_repo(fd, req, repo)) return;
    return serve_file(fd, req, repo, url_decode(path), rev, false);
  }
  respond(fd, 404, "{}");
}

// Decides under mu_ what this request gets, copies that into locals, and does the slow sending
// without the lock. In status, 0 means send the file, -1 redirect, and a positive number is a
// scripted answer.
void HubSim::serve_file(int fd, const LoggedRequest& req, const std::string& repo,
                        const std::string& path, const std::string& rev, bool via_cdn) {
  std::shared_ptr<const std::string> shared;
  FileScript s;
  bool faulty = false;
  int status = 0;
  int redirect = 0;
  std::uint64_t epoch = 0;
  std::string hub_headers;  // what the hub's resolve answers carry
  {
    std::lock_guard lock(mu_);
    auto r = repos_.find(repo);
    if (r == repos_.end()) return respond(fd, 404, "{}");
    auto f = r->second.files.find(path);
    if (f == r->second.files.end()) {
      return respond(fd, 404, R"({"error":"Entry not found"})", "application/json",
                     "X-Error-Code: EntryNotFound\r\n");
    }
    s = f->second.script;
    const bool lfs = is_lfs(path, f->second);
    if (!via_cdn) {
      hub_headers = fmt::format("ETag: \"{}\"\r\nX-Repo-Commit: {}\r\n",
                                stored_oid(path, f->second), commit_for(r->second, rev));
      if (lfs) {
        hub_headers += fmt::format("X-Linked-Size: {}\r\nX-Linked-Etag: \"{}\"\r\n",
                                   f->second.data->size(), f->second.oid);
      }
      // A positive script value picks the kind of redirect, 0 leaves it to the file (large files
      // use kind 2, others none), and a negative one turns redirects off.
      redirect = s.redirect > 0 ? s.redirect : (s.redirect == 0 && lfs ? 2 : 0);
    }
    // HEAD uses up neither a scripted status nor a served count, so probing a file does not shift
    // its faults.
    if (req.method == "HEAD") {
      shared = f->second.data;
    } else {
      // Each GET to the hub uses up one status, even for a redirected file. With {503, 503} the
      // third GET is the first to go on. The erase works on the stored script, since s is a copy.
      if (!s.statuses.empty() && !via_cdn) {
        status = s.statuses.front();
        f->second.script.statuses.erase(f->second.script.statuses.begin());
      }
      // A redirect leaves served alone, so for a redirected file the faults fall on the /cdn/
      // request that carries the bytes.
      if (status == 0 && redirect != 0) status = -1;
      if (status == 0) {
        // A sequence gives each download its own script: with two entries, downloads 0 and 1 use
        // them and download 2 gets a default one. Without a sequence, the first s.faults downloads
        // all follow s.
        if (!s.sequence.empty()) {
          const auto n = static_cast<std::size_t>(f->second.served);
          faulty = n < s.sequence.size();
          s = faulty ? s.sequence[n] : FileScript{};
        } else {
          faulty = f->second.served < s.faults;
        }
        ++f->second.served;
      }
      shared = f->second.data;
    }
    // Taken at the start, so a release that comes before the download reaches its stall point
    // frees it too.
    epoch = stall_epoch_;
  }
  if (status > 0) return respond(fd, status, R"({"error":"scripted"})");
  if (status == -1 || (req.method == "HEAD" && redirect != 0)) {
    // As the hub sends large files: to the file host, with a signed, expiring query.
    const std::string expires = "3600";
    const std::string query = fmt::format(
        "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Expires={}&X-Amz-SignedHeaders=host"
        "&response-content-disposition=inline%3B%20filename%3D%22f%22&X-Amz-Signature={}",
        expires, signature(repo, path, expires));
    // Kind 2 goes to another loopback address, kind 3 to the same address on another port, and any
    // other kind is a relative Location on the same host and port.
    const std::string loc =
        redirect == 2 ? fmt::format("http://127.0.0.2:{}/cdn/{}/{}?{}", port_[1], repo, path, query)
        : redirect == 3
            ? fmt::format("http://{}:{}/cdn/{}/{}?{}", address_, port_[2], repo, path, query)
            : fmt::format("/cdn/{}/{}?{}", repo, path, query);
    return respond(fd, 302, "", "text/plain", fmt::format("Location: {}\r\n{}", loc, hub_headers));
  }
  if (req.method == "HEAD") {
    send_str(fd, fmt::format("HTTP/1.1 200 X\r\nContent-Type: application/octet-stream\r\n"
                             "Content-Length: {}\r\nAccept-Ranges: bytes\r\n{}"
                             "Connection: close\r\n\r\n",
                             shared->size(), hub_headers));
    return;
  }
  const int now = ++active_;
  int prev = max_active_.load();
  // Raises the peak without a lock. A failed exchange reloads prev: with now = 3, if another
  // thread has just stored 4, the loop ends and 4 stays.
  while (now > prev && !max_active_.compare_exchange_weak(prev, now)) {
  }
  // Its destructor lowers the count on every way out below, including the 416 answer and a broken
  // send.
  struct Dec {
    std::atomic<int>& a;
    ~Dec() { --a; }
  } dec{active_};

  std::string corrupted;
  if (faulty && s.corrupt && !shared->empty()) {
    // Works on a copy, as the stored contents are shared. One byte in the middle changes while the
    // size stays, so it takes a checksum to notice; a range that does not cover that byte arrives
    // intact.
    corrupted = *shared;
    corrupted[corrupted.size() / 2] ^= 0x5a;
  }
  const std::string& data = corrupted.empty() ? *shared : corrupted;
  std::size_t start = 0;
  std::size_t end = data.size();  // exclusive
  bool ranged = false;
  if (auto it = req.headers.find("range"); it != req.headers.end() && !s.ignore_range) {
    const std::string v = it->second;
    if (v.starts_with("bytes=")) {
      const auto dash = v.find('-');
      // For a 1000-byte file, "bytes=100-199" gives start 100 and end 200, because the header's
      // last byte is inclusive; "bytes=100-" runs to 1000. A start at or past the size gets 416.
      start = std::stoull(v.substr(6, dash - 6));
      if (dash + 1 < v.size())
        end = std::min<std::size_t>(data.size(), std::stoull(v.substr(dash + 1)) + 1);
      if (start >= data.size() || start >= end) {
        return respond(fd, 416, "", "text/plain",
                       fmt::format("Content-Range: bytes */{}\r\n", data.size()));
      }
      ranged = true;
    }
  }
  // short_after drops the Content-Length, so the early end looks like a complete body. drop_after
  // keeps the header, and the client can see that bytes are missing.
  const bool no_length = faulty && s.short_after.has_value();
  std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/octet-stream\r\n{}",
                                 ranged ? 206 : 200, hub_headers);
  if (ranged) head += fmt::format("Content-Range: bytes {}-{}/{}\r\n", start, end - 1, data.size());
  if (!no_length) head += fmt::format("Content-Length: {}\r\n", end - start);
  head += "Connection: close\r\n\r\n";
  if (!send_str(fd, head)) return;
  // Limits count bytes of this answer, not positions in the file: a range from 100 with drop_after
  // 50 sends bytes 100 to 149.
  std::size_t limit = end - start;
  if (faulty && s.drop_after) limit = std::min(limit, *s.drop_after);
  if (no_length) limit = std::min(limit, *s.short_after);
  std::optional<std::size_t> stall;
  if (faulty && s.stall_after) stall = std::min(limit, *s.stall_after);
  constexpr std::size_t kPiece = 16384;
  std::size_t sent = 0;
  // Called after each piece, so bytes_sent() also shows the progress of a running download.
  auto count = [&](std::size_t n) {
    std::lock_guard lock(mu_);
    sent_[repo + "/" + path] += n;
    total_sent_ += n;
  };
  while (sent < limit) {
    if (stall && sent >= *stall) {
      std::unique_lock lock(mu_);
      // No timeout: the connection stays open and silent until release_stalls() or stop(). The
      // reset afterwards makes it stall once per download.
      cv_.wait(lock, [&] { return stopping_ || stall_epoch_ != epoch; });
      stall.reset();
      if (stopping_) return;
    }
    std::size_t n = std::min(kPiece, limit - sent);
    // Shortens the piece so that the stall falls on the exact byte: with stall_after 20000 the
    // pieces are 16384 and 3616, then the wait.
    if (stall && sent < *stall) n = std::min(n, *stall - sent);
    if (!send_all(fd, data.data() + start + sent, n)) return;
    count(n);
    sent += n;
    // Sleeps after every piece of up to 16384 bytes, so the size of the file decides how long a
    // trickled download takes.
    if (s.trickle.count() > 0 && faulty) std::this_thread::sleep_for(s.trickle);
    if (stopping_) return;
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace qb::hubsim
