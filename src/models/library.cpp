/*
 * Carries out imports and deletions in the models directory, opens paths and reads the catalog
 * file. An import adds one symbolic link, so deletion looks at the entry itself with lstat and
 * takes only the link away. Names pass validate_model_id before import_model_dir or delete_model
 * joins them to a path; remove_model does no such check of its own. Failures come back as message
 * text in std::expected.
 */
#include "models/library.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/text.hpp"
#include "fit/file_read.hpp"
#include "models/model_id.hpp"
#include "models/scan.hpp"

namespace qb::models {
namespace {

namespace stdfs = std::filesystem;

std::string os_error(int err) {
  return std::error_code(err, std::generic_category()).message();
}

bool lstat_ok(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Component by component, so "/data/models2" does not lie inside "/data/models".
bool is_within(const stdfs::path& inner, const stdfs::path& outer) {
  // Equal paths count as within, since the loop then ends with outer's components all matched;
  // this is how importing the models directory itself is refused.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

// Empty parts and "." are passed over, so "a/b/." leaves "b" as the last. ".." does count as a
// part: "a/.." gives none rather than "a".
std::optional<std::string> last_path_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return text::lossy_utf8(*last);
}

std::expected<void, std::string> remove_model(const stdfs::path& models_dir, std::string_view id) {
  stdfs::path entry = models_dir / std::string(id);
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) {
    // A lone file "foo.gguf" is listed with the id "foo", so the suffix is tried when no entry has
    // the bare name. With both present the bare entry is removed and the file stays.
    entry = models_dir / (std::string(id) + ".gguf");
    if (::lstat(entry.c_str(), &st) != 0) return std::unexpected("model not found");
  }
  if (S_ISLNK(st.st_mode)) {
    // Only the link goes; what it points at is never touched.
    if (::unlink(entry.c_str()) != 0) {
      return std::unexpected(fmt::format("failed to remove import link: {}", os_error(errno)));
    }
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    stdfs::remove_all(entry, ec);  // does not follow links inside the tree
    if (ec) return std::unexpected(fmt::format("failed to delete model: {}", ec.message()));
    return {};
  }
  if (::unlink(entry.c_str()) != 0) {
    return std::unexpected(fmt::format("failed to delete model file: {}", os_error(errno)));
  }
  return {};
}

std::expected<void, std::string> delete_model(const stdfs::path& models_dir, std::string_view id,
                                              const WarmupCanceller& cancel_warmup) {
  // The id is checked before a path is built from it, and the warm-up is cancelled before files
  // are removed.
  if (auto ok = validate_model_id(id); !ok) return ok;
  if (cancel_warmup) cancel_warmup(id);  // may wait for the warm-up's child to end
  return remove_model(models_dir, id);
}

std::expected<void, std::string> link_model_dir(const stdfs::path& canonical_source,
                                                const stdfs::path& link_path) {
  // symlink(2) fails with EEXIST rather than replacing, so two imports of one name race safely.
  if (::symlink(canonical_source.c_str(), link_path.c_str()) != 0) {
    return std::unexpected(fmt::format("failed to link model into place: {}", os_error(errno)));
  }
  return {};
}

// unlink takes the link itself, not its target, and fails on a real directory. The result is
// dropped: import_model_dir reports its own error.
void remove_import_link(const stdfs::path& link_path) {
  ::unlink(link_path.c_str());
}

std::expected<std::string, std::string> import_model_dir(const stdfs::path& models_dir,
                                                         std::string_view source,
                                                         std::optional<std::string_view> name) {
  std::string id;
  // A blank name counts as no name; an import of "/data/foo/" then gets the id "foo".
  if (name && !text::is_blank(*name)) {
    id = std::string(text::trim(*name));
  } else if (auto last = last_path_component(source)) {
    id = std::move(*last);
  } else {
    return std::unexpected("cannot derive a model name from the source path");
  }
  if (auto ok = validate_model_id(id); !ok) return std::unexpected(ok.error());

  stdfs::path src{std::string(source)};
  std::string shown = text::lossy_utf8(source);
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("source not accessible: {}", os_error(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(fmt::format("source is not a directory: {}", shown));
  }
  std::error_code ec;
  // canonical below fails on a path that does not exist, so the models directory has to be made
  // first.
  stdfs::create_directories(models_dir, ec);
  if (ec) return std::unexpected(fmt::format("failed to create models dir: {}", ec.message()));
  stdfs::path canon_src = stdfs::canonical(src, ec);
  if (ec) return std::unexpected(fmt::format("source not accessible: {}", ec.message()));
  stdfs::path canon_models = stdfs::canonical(models_dir, ec);
  if (ec) return std::unexpected(fmt::format("models dir not accessible: {}", ec.message()));
  // Compared in canonical form, so links and ".." cannot hide the nesting. Both directions matter:
  // with a source that holds the models directory, the new link would lead back to a folder above
  // itself.
  if (is_within(canon_src, canon_models) || is_within(canon_models, canon_src)) {
    return std::unexpected(fmt::format(
        "cannot import {}: the source is the models directory, or contains / lives inside it",
        shown));
  }
  if (!looks_like_checkpoint(canon_src)) {
    return std::unexpected(
        "source directory doesn't look like a model checkpoint (no *.safetensors, *.gguf, or "
        "quillberg_weight.json)");
  }
  stdfs::path link = models_dir / id;
  // lstat also sees a link whose target is gone, so that name counts as taken. An entry made after
  // this check still stops symlink with EEXIST.
  if (lstat_ok(link)) return std::unexpected(fmt::format("a model named {} already exists", id));
  if (auto ok = link_model_dir(canon_src, link); !ok) return std::unexpected(ok.error());
  // The earlier check looks only at names and file types. This one describes the entry through the
  // new link as a scan does, so an import that a scan would not list is undone here.
  if (!describe_model_entry(link, id)) {
    remove_import_link(link);
    return std::unexpected(
        "directory is not a loadable checkpoint (need config.json + safetensors, an QBW index, or "
        "a .gguf)");
  }
  return id;
}

std::expected<std::optional<std::string>, std::string> catalog_override(
    const stdfs::path& models_dir) {
  stdfs::path file = models_dir / "models.json";
  struct stat st {};
  // A failed stat counts as "no override" and gives an empty optional, not an error.
  if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::optional<std::string>{};
  std::string shown = text::path_text(file);
  if (!S_ISREG(st.st_mode)) {
    // A FIFO or device would block or never end.
    return std::unexpected(fmt::format("failed to read {}: not a regular file", shown));
  }
  auto text = fit::read_regular_file(file);
  if (!text) return std::unexpected(fmt::format("failed to read {}: {}", shown, os_error(errno)));
  if (!text::is_valid_utf8(*text)) {
    return std::unexpected(
        fmt::format("failed to read {}: stream did not contain valid UTF-8", shown));
  }
  return std::optional<std::string>(std::move(*text));
}

std::expected<void, std::string> open_path(std::string_view path, const Opener& opener) {
  stdfs::path p{std::string(path)};
  std::string shown = text::lossy_utf8(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("path does not exist: {}", shown));
  }
  // Unlike cancel_warmup, opener is called without a test: an empty std::function would throw
  // std::bad_function_call.
  if (auto ok = opener(p); !ok) {
    return std::unexpected(fmt::format("failed to open {}: {}", shown, ok.error()));
  }
  return {};
}

}  // namespace qb::models
