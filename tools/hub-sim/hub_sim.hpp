#pragma once
// A fake model hub answering as the real one does on the routes the download client uses,
// over plain HTTP on 127.0.0.1, with scripted faults:
//   GET  /api/models/{org}/{name}/revision/{rev}     {"sha":..., "siblings":[{"rfilename":...}]}
//   GET  /api/models/{org}/{name}/tree/{rev}[/{dir}] [{"type","oid","size","path"[,"lfs"]}]
//                                                    (?recursive=true: the whole tree)
//   POST /api/models/{org}/{name}/paths-info/{rev}   the same entries for the asked paths
//   GET  /{org}/{name}/resolve/{rev}/{path}          small files: the bytes (Range honoured);
//                                                    large (LFS) files: 302 to the file host
//   GET  /cdn/{org}/{name}/{path}?{signed query}     the file host, on 127.0.0.2 at its own
//                                                    port; 403 without a valid signature
// Resolve answers carry ETag and X-Repo-Commit, LFS redirects X-Linked-Size and
// X-Linked-Etag too. A repository that does not exist is 401 with X-Error-Code RepoNotFound;
// a gated one 401 (403 with a token) with GatedRepo. A query string is never part of a
// revision or a path. Every response closes its connection, which keeps the stream faults
// simple.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qb::hubsim {

struct FileScript {
  bool ignore_range = false;               // answer 200 with the whole body
  std::optional<std::size_t> drop_after;   // close after N body bytes (Content-Length sent)
  std::optional<std::size_t> short_after;  // end after N bytes, no Content-Length
  std::optional<std::size_t> stall_after;  // stop sending after N bytes until release()
  std::chrono::milliseconds trickle{0};    // pause per 16 KiB piece
  bool corrupt = false;                    // one byte changed
  int faults = 1 << 30;                    // how many requests the faults above apply to
  std::vector<int> statuses;               // answered first, one per request
  bool no_lfs = false;                     // paths-info gives an LFS file no lfs record
  bool omit_meta = false;                  // paths-info leaves this file out
  // Whether the file is stored in LFS; by default large-file types (.safetensors, .bin, ...)
  // are, text files (.json, .txt, .md, ...) are not.
  std::optional<bool> lfs;
  // 0: as the hub does (LFS files to the file host, others served directly); -1: never;
  // 1: /cdn on this host and port, 2: /cdn on 127.0.0.2 (the file host), 3: /cdn on
  // 127.0.0.1 at another port.
  int redirect = 0;
  // When set, request n (from 0) of this file takes sequence[n]'s faults (always applied) and
  // the requests after the last entry none; the fault fields above are then unused.
  std::vector<FileScript> sequence;
};

struct LoggedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-case
  std::string body;
  int port_index = 0;  // 0 the main port, 1 the other host's, 2 the main host's second port
};

class HubSim {
 public:
  HubSim();
  ~HubSim();
  HubSim(const HubSim&) = delete;
  HubSim& operator=(const HubSim&) = delete;

  // Listens on 127.0.0.1 (port 0: any free one), on 127.0.0.2 for cross-host redirects and
  // on a second port of 127.0.0.1 for cross-port ones.
  // The loopback address (127.x.y.z) its own and its file host's ports listen on and its URLs
  // name, 127.0.0.1 unless set before start: any other is no loopback name to a client's
  // proxy rules, so its traffic can be sent through a proxy.
  void set_address(std::string ip) { address_ = std::move(ip); }
  void start(std::uint16_t port = 0);
  void stop();
  std::uint16_t port() const { return port_[0]; }
  std::uint16_t other_port() const { return port_[1]; }
  std::uint16_t second_port() const { return port_[2]; }
  std::string endpoint() const;

  // Repositories. A repo's "main" resolves to its current commit.
  void add_file(const std::string& repo, const std::string& path, std::string data);
  void set_commits(const std::string& repo, std::vector<std::string> commits);
  void advance_commit(const std::string& repo);
  // Every file below root/{org}/{name}/ as repositories (the command-line tool).
  void load_folder(const std::filesystem::path& root);
  void script(const std::string& repo, const std::string& path, FileScript s);
  // A gated repository: 401 without a token, 403 with one, X-Error-Code GatedRepo.
  void set_gated(const std::string& repo, bool gated = true);

  // Whether a file counts as LFS by its name alone (no script).
  static bool lfs_by_name(const std::string& path);
  // The git object id of a blob with these bytes (SHA-1 of "blob {size}\0" and the bytes).
  static std::string git_blob_oid(const std::string& data);

  // Route-wide answers.
  std::atomic<int> repo_info_status{200};
  std::atomic<bool> repo_info_no_sha{false};
  std::atomic<int> paths_info_status{200};
  std::atomic<bool> paths_info_upper_oid{false};
  std::optional<std::string> paths_info_body;  // a raw body to answer instead (set before use)
  // Answers of the two API routes held back this long (release_stalls ends the wait).
  std::atomic<int> repo_info_delay_ms{0};
  std::atomic<int> paths_info_delay_ms{0};

  void release_stalls();

  std::vector<LoggedRequest> requests() const;
  std::size_t count(const std::string& method, const std::string& prefix) const;
  int max_concurrent_resolves() const { return max_active_.load(); }
  std::uint64_t bytes_sent(const std::string& repo, const std::string& path) const;
  std::uint64_t total_bytes_sent() const { return total_sent_.load(); }

  static std::string sha256_hex(const std::string& data);

 private:
  struct File {
    // Shared with the requests being served: a request never copies a whole file.
    std::shared_ptr<const std::string> data = std::make_shared<const std::string>();
    std::string oid;  // SHA-256 of the bytes
    FileScript script;
    int served = 0;
  };
  struct Repo {
    std::vector<std::string> commits;
    std::size_t current = 0;
    std::vector<std::string> order;
    std::map<std::string, File> files;
    bool gated = false;
  };
  static bool is_lfs(const std::string& path, const File& f);
  // The git oid of what the repository holds for the file: its bytes, or its LFS pointer.
  static std::string stored_oid(const std::string& path, const File& f);
  static std::string lfs_pointer(const File& f);
  // The paths-info / tree entry of a file.
  static std::string entry_json(const std::string& path, const File& f, bool upper_oid);
  std::string signature(const std::string& repo, const std::string& path,
                        const std::string& expires) const;
  // Answers a missing or gated repository; false when the request may go on.
  bool refuse_repo(int fd, const LoggedRequest& req, const std::string& repo);
  // Held under mu_.
  std::string commit_for(const Repo& r, const std::string& rev) const;
  void serve_tree(int fd, const std::string& repo, const std::string& dir, bool recursive);
  void accept_loop(int index);
  void serve(int fd, int index);
  void serve_file(int fd, const LoggedRequest& req, const std::string& repo,
                  const std::string& path, const std::string& rev, bool via_cdn);
  // Waits ms unless stopping or released; false when the request should be dropped.
  bool hold(int ms);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Repo> repos_;
  std::vector<LoggedRequest> log_;
  std::map<std::string, std::uint64_t> sent_;
  std::atomic<std::uint64_t> total_sent_{0};
  std::atomic<int> active_{0};
  std::atomic<int> max_active_{0};
  std::uint64_t stall_epoch_ = 0;
  std::string secret_;  // signs the file host's URLs
  static constexpr int kPorts = 3;
  int listen_[kPorts] = {-1, -1, -1};
  std::uint16_t port_[kPorts] = {0, 0, 0};
  std::string address_ = "127.0.0.1";
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> acceptors_;
  // A connection's thread, kept until it has served; finished ones are joined at the next
  // accept, so a long run of requests holds only the threads of live connections.
  struct Conn {
    std::thread thread;
    bool done = false;
  };
  std::mutex conn_mu_;
  std::list<Conn> conns_;
};

}  // namespace qb::hubsim
