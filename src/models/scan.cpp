#include "models/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "common/parallel.hpp"
#include "common/text.hpp"
#include "fit/file_read.hpp"
#include "fit/shard_memo.hpp"
#include "models/config_summary.hpp"
#include "models/folder_swap.hpp"
#include "models/license.hpp"
#include "models/scan_cache.hpp"
#include "platform/unique_fd.hpp"

namespace qb::models {
namespace {

namespace stdfs = std::filesystem;

// Raw entry names of a directory ("." and ".." left out); false when it cannot be listed.
bool list_names(const stdfs::path& dir, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.emplace_back(n);
  }
  ::closedir(d);
  return true;
}

bool stat_follow(const stdfs::path& p, struct stat& st) {
  return ::stat(p.c_str(), &st) == 0;
}

bool is_file(const stdfs::path& p) {
  struct stat st {};
  return stat_follow(p, st) && S_ISREG(st.st_mode);
}

// No character outside ASCII lower-cases to '.', 'g', 'u' or 'f', so an ASCII test of the
// suffix is the Unicode one.
bool ends_with_gguf(std::string_view name) {
  return name.size() >= 5 && text::iequals_ascii(name.substr(name.size() - 5), ".gguf");
}

void dir_size(const stdfs::path& dir, std::set<std::pair<dev_t, ino_t>>& seen, std::uint64_t& sum) {
  std::vector<std::string> names;
  if (!list_names(dir, names)) return;
  for (const auto& n : names) {
    stdfs::path p = dir / n;
    // The entry's own metadata first: for anything but a link it is also the followed one,
    // so one call serves both questions.
    struct stat own {};
    bool have_own = ::lstat(p.c_str(), &own) == 0;
    struct stat st {};
    bool have = have_own && !S_ISLNK(own.st_mode) ? (st = own, true) : stat_follow(p, st);
    if (have && S_ISDIR(st.st_mode)) {
      // Links are followed; a directory met again (a link back into the tree) ends there.
      if (seen.emplace(st.st_dev, st.st_ino).second) dir_size(p, seen, sum);
      continue;
    }
    if (have_own && own.st_size > 0) sum += static_cast<std::uint64_t>(own.st_size);
  }
}

}  // namespace

Json to_json(const ScannedModel& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["name"] = m.name;
  j["path"] = m.path;
  j["format"] = m.format;
  j["arch"] = json_or_null(m.arch);
  j["quant"] = json_or_null(m.quant);
  j["ctx"] = json_or_null(m.ctx);
  j["sizeBytes"] = m.size_bytes;
  j["imported"] = m.imported;
  j["fit"] = m.fit ? fit::to_json(*m.fit) : Json(nullptr);
  j["moe"] = json_or_null(m.moe);
  j["license"] = json_or_null(m.license);
  j["paramCount"] = m.param_count ? fit::to_json(*m.param_count) : Json(nullptr);
  j["convertible"] = m.convertible;
  return j;
}

Json to_json(const std::vector<ScannedModel>& list) {
  Json arr = Json::array();
  for (const auto& m : list) arr.push_back(to_json(m));
  return arr;
}

bool is_gguf_quant_label(std::string_view t) {
  std::string u = text::to_upper(t);
  auto digit = [&](std::size_t i) { return i < u.size() && u[i] >= '0' && u[i] <= '9'; };
  if (u.starts_with("IQ") && digit(2)) return true;
  return u.starts_with("Q") && digit(1);
}

std::optional<std::string> gguf_quant_label(std::string_view stem) {
  std::size_t start = 0;
  while (start <= stem.size()) {
    std::size_t end = stem.find_first_of("-.", start);
    if (end == std::string_view::npos) end = stem.size();
    std::string_view token = stem.substr(start, end - start);
    if (!token.empty()) {
      if (is_gguf_quant_label(token)) return text::to_upper(token);
      std::size_t ps = 0;
      while (ps <= token.size()) {
        std::size_t pe = token.find('_', ps);
        if (pe == std::string_view::npos) pe = token.size();
        std::string_view part = token.substr(ps, pe - ps);
        if (!part.empty() && is_gguf_quant_label(part)) return text::to_upper(part);
        ps = pe + 1;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::pair<stdfs::path, std::uint64_t>> find_largest_gguf(const stdfs::path& dir) {
  std::vector<std::string> names;
  if (!list_names(dir, names)) return std::nullopt;
  std::optional<std::pair<stdfs::path, std::uint64_t>> best;
  for (const auto& n : names) {
    if (!ends_with_gguf(n)) continue;
    stdfs::path p = dir / n;
    struct stat st {};
    if (!stat_follow(p, st) || !S_ISREG(st.st_mode)) continue;
    auto len = static_cast<std::uint64_t>(st.st_size);
    if (!best || len >= best->second) best = std::make_pair(std::move(p), len);
  }
  return best;
}

bool has_safetensors_file(const stdfs::path& dir) {
  std::vector<std::string> names;
  if (!list_names(dir, names)) return false;
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return n.ends_with(".safetensors"); });
}

bool looks_like_checkpoint(const stdfs::path& dir) {
  return is_file(dir / "quillberg_weight.json") || has_safetensors_file(dir) ||
         find_largest_gguf(dir).has_value();
}

std::uint64_t dir_size_bytes(const stdfs::path& dir) {
  std::set<std::pair<dev_t, ino_t>> seen;
  struct stat st {};
  if (stat_follow(dir, st)) seen.emplace(st.st_dev, st.st_ino);
  std::uint64_t sum = 0;
  dir_size(dir, seen, sum);
  return sum;
}

// What a scan through the cache reads from and writes to. A folder's record is shared from
// scan to scan while its files stay as they are.
struct ScanCache::Tables {
  struct Folder {
    std::vector<std::pair<std::string, fit::FileStamp>> inputs;  // sorted by name
    char kind = 0;
    ScannedModel content;  // the fields the files give; the rest is the entry's own
  };
  struct IdHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& id) const noexcept {
      return std::hash<std::uint64_t>{}(id.first * 0x9e3779b97f4a7c15ull ^ id.second);
    }
  };
  std::shared_ptr<fit::ShardMemo> shards;
  // By the folder's identity (device, inode).
  std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<const Folder>, IdHash>
      folders;
};

namespace {

// What describing one entry left for the cache: filled by the entry's own thread, gathered
// after the loop (so a rescan takes no lock).
struct EntrySlot {
  std::pair<std::uint64_t, std::uint64_t> id;
  std::shared_ptr<const ScanCache::Tables::Folder> record;  // to keep, when settled
  bool described = false, reused = false;
};

struct ScanContext {
  const ScanCache::Tables* last = nullptr;
  std::int64_t keep_before_ns = 0;
  ScanCache::Tables fresh;
  std::vector<EntrySlot> slots;  // by listing position
};

// One entry of a model folder: its own metadata, and the followed one (the same unless a link).
struct FolderEntry {
  std::string name;
  bool have_own = false, have = false;
  std::uint64_t own_size = 0;  // the entry's own size (a link's is its target text's)
  fit::FileStamp st;           // followed
  bool regular() const { return have && st.type == S_IFREG; }
  bool dir() const { return have && st.type == S_IFDIR; }
};

// Where an entry is: its path, and when the scan holds its parent folder open, that folder and
// the entry's raw name (the calls then resolve one name, not the whole path).
struct EntryAt {
  const stdfs::path& path;
  int parent_fd = -1;
  const char* raw = nullptr;
};

bool stat_entry(const EntryAt& at, struct stat& st, bool follow) {
  if (at.parent_fd < 0)
    return (follow ? ::stat(at.path.c_str(), &st) : ::lstat(at.path.c_str(), &st)) == 0;
  return ::fstatat(at.parent_fd, at.raw, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

// The entries of a folder with their metadata, each stat'ed by name within the open folder.
std::vector<FolderEntry> list_folder(const EntryAt& at) {
  std::vector<FolderEntry> out;
  platform::UniqueFd fd(at.parent_fd < 0
                            ? ::open(at.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                            : ::openat(at.parent_fd, at.raw, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return out;
  alignas(dirent64) char buf[16384];
  for (;;) {
    ssize_t n = ::getdents64(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* de = reinterpret_cast<const dirent64*>(buf + off);
      off += de->d_reclen;
      std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      FolderEntry& e = out.emplace_back();
      e.name = name;
      struct stat st {};
      e.have_own = ::fstatat(fd.get(), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (!e.have_own) continue;
      e.own_size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      e.have = !S_ISLNK(st.st_mode) || ::fstatat(fd.get(), de->d_name, &st, 0) == 0;
      if (e.have) e.st = fit::stamp_of(st);
    }
  }
  return out;
}

const FolderEntry* entry_named(const std::vector<FolderEntry>& list, std::string_view name) {
  for (const auto& e : list)
    if (e.name == name) return &e;
  return nullptr;
}

// dir_size_bytes from a listing already made.
std::uint64_t folder_size(const stdfs::path& dir, const struct stat& dir_st,
                          const std::vector<FolderEntry>& list) {
  std::set<std::pair<dev_t, ino_t>> seen{{dir_st.st_dev, dir_st.st_ino}};
  std::uint64_t sum = 0;
  for (const auto& e : list) {
    if (e.dir()) {
      if (seen.emplace(static_cast<dev_t>(e.st.dev), static_cast<ino_t>(e.st.ino)).second)
        dir_size(dir / e.name, seen, sum);
      continue;
    }
    if (e.have_own) sum += e.own_size;
  }
  return sum;
}

// The files a folder's description is read from, with their stamps (a missing one as zero
// stamps), sorted by name; views into the listing.
std::vector<std::pair<std::string_view, fit::FileStamp>> folder_inputs(
    const std::vector<FolderEntry>& list, char kind) {
  std::vector<std::pair<std::string_view, fit::FileStamp>> out;
  auto add = [&](std::string_view name) {
    const FolderEntry* e = entry_named(list, name);
    out.emplace_back(name, e && e->have ? e->st : fit::FileStamp{});
  };
  add("README.md");
  if (kind != 'g') {
    add("config.json");
    add("hf_quant_config.json");
  }
  if (kind == 'q') add("quillberg_weight.json");
  if (kind == 's') {
    // The shards the estimate reads (collect_safetensors_files).
    for (const auto& e : list) {
      std::size_t dot = e.name.rfind('.');
      if (dot == std::string::npos || dot == 0) continue;
      if (!text::iequals_ascii(std::string_view(e.name).substr(dot + 1), "safetensors")) continue;
      if (e.regular()) out.emplace_back(e.name, e.st);
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

bool same_inputs(const std::vector<std::pair<std::string, fit::FileStamp>>& known,
                 const std::vector<std::pair<std::string_view, fit::FileStamp>>& now) {
  return std::equal(known.begin(), known.end(), now.begin(), now.end(),
                    [](const auto& a, const auto& b) {
                      return a.second == b.second && std::string_view(a.first) == b.first;
                    });
}

// The fields a folder's files give, read as a cold scan reads them.
void read_folder(const stdfs::path& path, char kind, fit::ShardMemo* shards, ScannedModel& m) {
  m.license = read_readme_license(path);
  if (kind == 'q') {
    auto summary = read_model_config(path);
    auto index = fit::read_qbw_index(path, summary.active_ratio);
    m.arch = summary.arch;
    m.quant = summary.quant ? summary.quant : (index ? index->label : std::nullopt);
    m.ctx = summary.ctx;
    m.moe = summary.moe ? summary.moe
                        : (index ? std::optional<bool>(index->experts_bank) : std::nullopt);
    m.param_count = index ? index->param_count : std::nullopt;
    m.convertible = false;
  } else if (kind == 's') {
    auto summary = read_model_config(path);
    auto est =
        fit::estimate_safetensors_footprint(path, summary.four_bit, summary.active_ratio, shards);
    m.arch = summary.arch;
    m.quant = summary.quant ? summary.quant : (est ? est->label : std::nullopt);
    m.ctx = summary.ctx;
    m.moe = summary.moe;
    if (est) {
      m.fit = est->fit;
      m.param_count = est->param_count;
    }
    m.convertible = is_convertible(summary);
  }
}

// Copies the fields the files give.
void take_content(const ScannedModel& from, ScannedModel& to) {
  to.arch = from.arch;
  to.quant = from.quant;
  to.ctx = from.ctx;
  to.fit = from.fit;
  to.moe = from.moe;
  to.license = from.license;
  to.param_count = from.param_count;
  to.convertible = from.convertible;
}

std::optional<ScannedModel> describe(const EntryAt& at, std::string_view name, ScanContext* ctx,
                                     EntrySlot* slot) {
  const stdfs::path& path = at.path;
  // The entry's own metadata first: for anything but a link it is also the followed one.
  struct stat own {};
  bool have_own = stat_entry(at, own, false);
  struct stat st {};
  bool have = have_own && !S_ISLNK(own.st_mode) ? (st = own, true) : stat_entry(at, st, true);
  ScannedModel m;
  m.path = text::path_text(path);
  m.imported = have_own && S_ISLNK(own.st_mode);

  if (have && S_ISREG(st.st_mode) && ends_with_gguf(name)) {
    m.id = std::string(name.substr(0, name.size() - 5));
    m.name = m.id;
    m.format = "gguf";
    m.quant = gguf_quant_label(m.id);
    m.size_bytes = static_cast<std::uint64_t>(st.st_size);
    return m;
  }
  if (!have || !S_ISDIR(st.st_mode)) return std::nullopt;
  m.id = std::string(name);
  m.name = m.id;

  // One listing serves the kind, the files read and the size.
  const auto list = list_folder(at);
  char kind = 0;
  const FolderEntry* gguf = nullptr;
  if (const FolderEntry* q = entry_named(list, "quillberg_weight.json"); q && q->regular()) {
    kind = 'q';
  } else if (const FolderEntry* c = entry_named(list, "config.json");
             c && c->regular() && std::any_of(list.begin(), list.end(), [](const auto& e) {
               return e.name.ends_with(".safetensors");
             })) {
    kind = 's';
  } else {
    std::uint64_t best = 0;
    for (const auto& e : list) {
      if (!ends_with_gguf(e.name) || !e.regular()) continue;
      auto len = e.st.size;
      if (!gguf || len >= best) {
        gguf = &e;
        best = len;
      }
    }
    if (!gguf) return std::nullopt;
    kind = 'g';
  }

  if (!ctx) {
    read_folder(path, kind, nullptr, m);
  } else {
    const auto inputs = folder_inputs(list, kind);
    std::pair<std::uint64_t, std::uint64_t> id{static_cast<std::uint64_t>(st.st_dev),
                                               static_cast<std::uint64_t>(st.st_ino)};
    std::shared_ptr<const ScanCache::Tables::Folder> known;
    if (ctx->last) {
      auto it = ctx->last->folders.find(id);
      if (it != ctx->last->folders.end() && it->second->kind == kind &&
          same_inputs(it->second->inputs, inputs)) {
        known = it->second;  // kept only when settled
      }
    }
    slot->id = id;
    if (known) {
      take_content(known->content, m);
      slot->reused = true;
      slot->record = std::move(known);
    } else {
      read_folder(path, kind, ctx->fresh.shards.get(), m);
      bool settled = std::all_of(inputs.begin(), inputs.end(), [&](const auto& in) {
        return in.second.ctime_ns < ctx->keep_before_ns;
      });
      std::shared_ptr<ScanCache::Tables::Folder> f;
      if (settled) {
        f = std::make_shared<ScanCache::Tables::Folder>();
        for (const auto& [name, stamp] : inputs) f->inputs.emplace_back(name, stamp);
        f->kind = kind;
        take_content(m, f->content);
      }
      slot->described = true;
      slot->record = std::move(f);
    }
  }

  if (kind == 'g') {
    std::string file = gguf->name;
    std::size_t dot = file.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
    m.format = "gguf";
    m.path = text::path_text(path / gguf->name);
    m.quant = gguf_quant_label(text::lossy_utf8(stem));
    m.size_bytes = gguf->st.size;
    m.convertible = false;
    return m;
  }
  m.format = kind == 'q' ? "qbw" : "safetensors";
  m.size_bytes = folder_size(path, st, list);
  return m;
}

std::vector<ScannedModel> scan_with(const stdfs::path& models_dir, ScanContext* ctx) {
  std::vector<ScannedModel> out;
  std::vector<std::string> names;
  if (!list_names(models_dir, names)) return out;
  // A folder swap a crash interrupted is finished or rolled back before the list is made.
  if (std::any_of(names.begin(), names.end(),
                  [](const std::string& n) { return n.starts_with(".replaced."); })) {
    recover_model_swaps(models_dir);
    names.clear();
    if (!list_names(models_dir, names)) return out;
  }
  // Entries are independent, so a large library is described by a few threads. Each result
  // keeps its listing position: the stable sort then breaks ties in listing order as before.
  std::vector<std::optional<ScannedModel>> found(names.size());
  if (ctx) ctx->slots.resize(names.size());
  platform::UniqueFd dir_fd(::open(models_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto one = [&](std::size_t i) {
    const std::string& raw = names[i];
    if (raw.starts_with('.')) return;  // staging and cache folders
    const stdfs::path path = models_dir / raw;
    found[i] = describe({path, dir_fd ? dir_fd.get() : -1, raw.c_str()}, text::lossy_utf8(raw), ctx,
                        ctx ? &ctx->slots[i] : nullptr);
  };
  constexpr std::size_t kEntriesPerThread = 16;
  // A worker's exception reaches the caller here, after every worker has stopped.
  parallel_for(names.size(), parallel_threads(names.size(), kEntriesPerThread),
               [&](std::size_t i, std::size_t) {
                 one(i);
                 return true;
               });
  for (auto& m : found) {
    if (m) out.push_back(std::move(*m));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ScannedModel& a, const ScannedModel& b) { return a.name < b.name; });
  return out;
}

}  // namespace

std::optional<ScannedModel> describe_model_entry(const stdfs::path& path, std::string_view name) {
  return describe({path}, name, nullptr, nullptr);
}

std::vector<ScannedModel> scan_models_dir(const stdfs::path& models_dir) {
  return scan_with(models_dir, nullptr);
}

ScanCache::ScanCache(std::chrono::nanoseconds settle) : settle_(settle) {}

ScanCache::~ScanCache() = default;

ScanCounts ScanCache::last_counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

std::size_t ScanCache::folders_kept() const {
  std::lock_guard lock(mu_);
  return last_ ? last_->folders.size() : 0;
}

std::size_t ScanCache::shards_kept() const {
  std::lock_guard lock(mu_);
  return last_ ? last_->shards->kept() : 0;
}

std::vector<ScannedModel> scan_models(const stdfs::path& models_dir, ScanCache& cache) {
  ScanContext ctx;
  std::shared_ptr<const ScanCache::Tables> last;
  {
    std::lock_guard lock(cache.mu_);
    last = cache.last_;
  }
  // File times are of the real-time clock.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  ctx.keep_before_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - cache.settle_).count();
  ctx.last = last.get();
  ctx.fresh.shards = std::make_shared<fit::ShardMemo>(
      last ? std::shared_ptr<const fit::ShardMemo>(last->shards) : nullptr, ctx.keep_before_ns);
  auto out = scan_with(models_dir, &ctx);
  ScanCounts counts;
  for (auto& slot : ctx.slots) {
    counts.described += slot.described;
    counts.reused += slot.reused;
    if (!slot.record) continue;
    // The shards of a model described from the last scan were not read: their sums stay.
    if (slot.reused && slot.record->kind == 's')
      for (const auto& in : slot.record->inputs) ctx.fresh.shards->carry(in.second);
    ctx.fresh.folders.insert_or_assign(slot.id, std::move(slot.record));
  }
  ctx.fresh.shards->seal();
  counts.shards_read = ctx.fresh.shards->read();
  counts.shards_reused = ctx.fresh.shards->reused();
  auto tables = std::make_shared<const ScanCache::Tables>(std::move(ctx.fresh));
  std::lock_guard lock(cache.mu_);
  cache.last_ = std::move(tables);
  cache.counts_ = counts;
  return out;
}

}  // namespace qb::models
