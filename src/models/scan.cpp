#include "models/scan.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <set>

#include "common/parallel.hpp"
#include "common/text.hpp"
#include "fit/file_read.hpp"
#include "models/config_summary.hpp"
#include "models/folder_swap.hpp"
#include "models/license.hpp"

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

bool is_link(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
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

std::optional<ScannedModel> describe_model_entry(const stdfs::path& path, std::string_view name) {
  struct stat st {};
  bool have = stat_follow(path, st);
  ScannedModel m;
  m.path = text::path_text(path);
  m.imported = is_link(path);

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

  if (is_file(path / "quillberg_weight.json")) {
    auto summary = read_model_config(path);
    auto index = fit::read_qbw_index(path, summary.active_ratio);
    m.format = "qbw";
    m.arch = summary.arch;
    m.quant = summary.quant ? summary.quant : (index ? index->label : std::nullopt);
    m.ctx = summary.ctx;
    m.moe = summary.moe ? summary.moe
                        : (index ? std::optional<bool>(index->experts_bank) : std::nullopt);
    m.param_count = index ? index->param_count : std::nullopt;
    m.license = read_readme_license(path);
    m.size_bytes = dir_size_bytes(path);
    m.convertible = false;
    return m;
  }
  if (is_file(path / "config.json") && has_safetensors_file(path)) {
    auto summary = read_model_config(path);
    auto est = fit::estimate_safetensors_footprint(path, summary.four_bit, summary.active_ratio);
    m.format = "safetensors";
    m.arch = summary.arch;
    m.quant = summary.quant ? summary.quant : (est ? est->label : std::nullopt);
    m.ctx = summary.ctx;
    m.moe = summary.moe;
    if (est) {
      m.fit = est->fit;
      m.param_count = est->param_count;
    }
    m.license = read_readme_license(path);
    m.size_bytes = dir_size_bytes(path);
    m.convertible = is_convertible(summary);
    return m;
  }
  if (auto gguf = find_largest_gguf(path)) {
    std::string file = gguf->first.filename().native();
    std::size_t dot = file.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
    m.format = "gguf";
    m.path = text::path_text(gguf->first);
    m.quant = gguf_quant_label(text::lossy_utf8(stem));
    m.size_bytes = gguf->second;
    m.license = read_readme_license(path);
    m.convertible = false;
    return m;
  }
  return std::nullopt;
}

std::vector<ScannedModel> scan_models_dir(const stdfs::path& models_dir) {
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
  auto describe = [&](std::size_t i) {
    const std::string& raw = names[i];
    if (raw.starts_with('.')) return;  // staging and cache folders
    found[i] = describe_model_entry(models_dir / raw, text::lossy_utf8(raw));
  };
  constexpr std::size_t kEntriesPerThread = 16;
  // A worker's exception reaches the caller here, after every worker has stopped.
  parallel_for(names.size(), parallel_threads(names.size(), kEntriesPerThread),
               [&](std::size_t i, std::size_t) {
                 describe(i);
                 return true;
               });
  for (auto& m : found) {
    if (m) out.push_back(std::move(*m));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ScannedModel& a, const ScannedModel& b) { return a.name < b.name; });
  return out;
}

}  // namespace qb::models
