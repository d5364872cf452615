#include "config/documents.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "config/atomic_write.hpp"
#include "config/config_dir.hpp"
#include "config/kept_copies.hpp"
#include "config/text_file.hpp"
#include "platform/file_stamp.hpp"

namespace qb::config {
namespace {

// A file as last seen readable (written by us, or checked): a write over the same file need
// not read it again.
using Stamp = platform::FileStamp;

}  // namespace

struct DocumentState::Memory {
  std::mutex mu;
  std::array<bool, kSecretKeys.size()> lookup_failed{};
  std::map<std::filesystem::path, Stamp> readable;
  std::set<std::filesystem::path> swept;
  KeptCopies kept;
};

DocumentState::DocumentState(std::shared_ptr<platform::SecretStore> secrets)
    : memory_(std::make_unique<Memory>()), secrets_(std::move(secrets)) {}
DocumentState::~DocumentState() = default;

KeptCopies& DocumentState::kept() const {
  return memory_->kept;
}

namespace {

using Memory = DocumentState::Memory;

std::size_t key_index(std::string_view key) {
  for (std::size_t i = 0; i < kSecretKeys.size(); ++i) {
    if (kSecretKeys[i] == key) return i;
  }
  return kSecretKeys.size();
}

void mark_lookup(Memory& m, std::string_view key, bool failed) {
  std::size_t i = key_index(key);
  if (i == kSecretKeys.size()) return;
  std::lock_guard lk(m.mu);
  m.lookup_failed[i] = failed;
}

bool lookup_failed(Memory& m, std::string_view key) {
  std::size_t i = key_index(key);
  if (i == kSecretKeys.size()) return false;
  std::lock_guard lk(m.mu);
  return m.lookup_failed[i];
}

// A secret for the page; the outcome is remembered: a save must not delete an entry the
// page's last load could not see.
std::optional<std::string> lookup_for_page(const DocumentState& docs, std::string_view key) {
  Memory& m = docs.memory();
  auto got = docs.secrets().get(key);
  mark_lookup(m, key, !got);
  if (!got) return std::nullopt;
  return *got;
}

void log_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Once per configuration folder: the leftovers of writers that crashed.
void sweep_leftovers(Memory& m) {
  auto dir = config_dir();
  {
    std::lock_guard lk(m.mu);
    if (!m.swept.insert(dir).second) return;
  }
  remove_stale_temporaries(dir);
  remove_stale_temporaries(dir / "sessions");
}

// A reader's error without the text it stopped at, which may be part of a secret.
std::string reason(const std::string& error) {
  auto at = error.find("; last read:");
  return at == std::string::npos ? error : error.substr(0, at);
}

// The page parses its usage and chat documents with the browser's reader, which takes an
// escaped lone surrogate (a cut emoji); the strict reader does not, so those escapes are
// replaced, length for length, in the copy that is checked.
std::string mend_lone_surrogates(std::string_view text) {
  std::string out(text);
  auto hex4 = [&](std::size_t at, unsigned& v) {
    if (at + 4 > out.size()) return false;
    v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      char c = out[i];
      unsigned d = c >= '0' && c <= '9'   ? unsigned(c - '0')
                   : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                   : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                          : 16u;
      if (d == 16) return false;
      v = v * 16 + d;
    }
    return true;
  };
  bool in_string = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!in_string) {
      in_string = out[i] == '"';
      continue;
    }
    if (out[i] == '"') {
      in_string = false;
    } else if (out[i] == '\\' && i + 1 < out.size()) {
      unsigned hi = 0;
      if (out[i + 1] != 'u' || !hex4(i + 2, hi)) {
        ++i;
        continue;
      }
      unsigned lo = 0;
      bool paired = hi >= 0xD800 && hi <= 0xDBFF && i + 7 < out.size() && out[i + 6] == '\\' &&
                    out[i + 7] == 'u' && hex4(i + 8, lo) && lo >= 0xDC00 && lo <= 0xDFFF;
      if (paired) {
        i += 11;
      } else {
        if (hi >= 0xD800 && hi <= 0xDFFF) out.replace(i + 2, 4, "fffd");
        i += 5;
      }
    }
  }
  return out;
}

// A document the page must be able to read back; nothing is written otherwise.
std::expected<void, std::string> check_page_document(std::string_view kind, std::string_view json) {
  auto parsed = parse_json_strict(mend_lone_surrogates(json));
  if (!parsed)
    return std::unexpected(fmt::format("invalid {} document: {}", kind, reason(parsed.error())));
  return {};
}

// Whether the page's reader takes the text: UTF-8 JSON, an escaped lone surrogate included.
bool page_can_read(std::string_view bytes) {
  return text::is_valid_utf8(bytes) && parse_json_strict(mend_lone_surrogates(bytes)).has_value();
}

std::optional<Stamp> stamp_of(const std::filesystem::path& path) {
  auto stamp = platform::file_stamp(path);
  if (!stamp || !stamp->regular) return std::nullopt;
  return stamp;
}

void remember_readable(Memory& m, const std::filesystem::path& path, std::optional<Stamp> stamp) {
  std::lock_guard lk(m.mu);
  if (stamp)
    m.readable[path] = *stamp;
  else
    m.readable.erase(path);
}

bool known_readable(Memory& m, const std::filesystem::path& path, const Stamp& stamp) {
  std::lock_guard lk(m.mu);
  auto it = m.readable.find(path);
  return it != m.readable.end() && it->second == stamp;
}

std::optional<std::string> raw_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return out;
}

std::expected<std::optional<std::string>, std::string> read_document(
    Memory& m, std::string_view kind, const std::filesystem::path& path) {
  sweep_leftovers(m);
  // Taken before the read: a file changed meanwhile no longer matches it, and is checked
  // again before it is replaced.
  auto stamp = stamp_of(path);
  auto text = read_text_file(path);
  std::optional<std::string> unreadable;
  if (text && *text) {
    if (page_can_read(**text))
      remember_readable(m, path, stamp);
    else
      unreadable = **text;
  } else if (!text && stamp) {
    unreadable = raw_bytes(path);  // bytes that are not UTF-8
  }
  // Kept now, so the page can say where the copy is; the answer stays what it always was.
  if (unreadable) {
    if (auto kept = m.kept.keep(kind, path, *unreadable); !kept) log_line("[warn] " + kept.error());
  }
  return text;
}

// A document that exists but cannot be read is kept before it is replaced; when it cannot be
// kept, nothing is written.
std::expected<void, std::string> keep_before_replacing(Memory& m, std::string_view kind,
                                                       const std::filesystem::path& path) {
  auto stamp = stamp_of(path);
  if (!stamp || known_readable(m, path, *stamp)) return {};
  auto bytes = raw_bytes(path);
  if (!bytes) return {};
  if (page_can_read(*bytes)) {
    remember_readable(m, path, stamp);
    return {};
  }
  auto kept = m.kept.keep(kind, path, *bytes);
  if (!kept) return std::unexpected(kept.error());
  return {};
}

std::expected<void, std::string> write_document(Memory& m, std::string_view kind,
                                                const std::filesystem::path& path,
                                                std::string_view bytes) {
  sweep_leftovers(m);
  if (auto kept = keep_before_replacing(m, kind, path); !kept) return kept;
  auto w = write_file_atomic(path, bytes, Access::Private);
  // What we wrote passed the page's check (or is a settings object we made).
  remember_readable(m, path, w ? stamp_of(path) : std::nullopt);
  return w;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> load_settings(DocumentState& docs) {
  Memory& m = docs.memory();
  auto path = settings_path();
  auto text = read_document(m, "settings", path);
  if (!text || !*text) return text;
  auto parsed = parse_ordered_json_strict(**text);
  if (!parsed || !parsed->is_object()) return text;
  Json doc = std::move(*parsed);

  // Clear-text secrets left in the file move to the store; the file keeps them until all
  // of them are stored, so nothing is lost when the store refuses.
  auto& store = docs.secrets();
  bool had_clear = false;
  bool moved_all = true;
  for (auto key : kSecretKeys) {
    auto it = doc.find(std::string(key));
    if (it == doc.end() || !it->is_string()) continue;
    had_clear = true;
    if (auto r = store.set(key, it->get_ref<const std::string&>()); !r) {
      moved_all = false;
      log_line(fmt::format("[warn] settings: could not move `{}` into the keyring: {}", key,
                           r.error().message));
      break;
    }
  }
  if (had_clear && moved_all) {
    Json rest = doc;
    for (auto key : kSecretKeys) {
      auto it = rest.find(std::string(key));
      if (it != rest.end() && it->is_string()) rest.erase(it);
    }
    if (auto w = write_document(m, "settings", path, dump_json(rest, 2)); !w) {
      log_line("[warn] settings: could not rewrite the settings without secrets: " + w.error());
    }
  }

  for (auto key : kSecretKeys) {
    auto it = doc.find(std::string(key));
    // A value still in the file (not moved) is newer than any entry.
    if (it != doc.end() && it->is_string() && !moved_all) continue;
    if (auto v = lookup_for_page(docs, key)) doc[std::string(key)] = *v;
  }
  return std::optional<std::string>(dump_json(doc, 2));
}

std::expected<void, std::string> save_settings(DocumentState& docs, std::string_view json) {
  Memory& m = docs.memory();
  auto path = settings_path();
  // Text that is not an object could hold the secrets in clear, and no reader could use it.
  auto parsed = parse_ordered_json_strict(json);
  if (!parsed) {
    return std::unexpected("invalid settings document: " + reason(parsed.error()));
  }
  if (!parsed->is_object()) {
    return std::unexpected("invalid settings document: expected a map, found " +
                           json_kind_name(*parsed));
  }
  std::string bytes;
  {
    Json doc = std::move(*parsed);
    auto& store = docs.secrets();
    for (auto key : kSecretKeys) {
      auto it = doc.find(std::string(key));
      if (it != doc.end() && it->is_string()) {
        if (auto r = store.set(key, it->get_ref<const std::string&>()); !r) {
          return std::unexpected(
              fmt::format("failed to store `{}` in the keyring: {}", key, r.error().message));
        }
        mark_lookup(m, key, false);
      } else if (lookup_failed(m, key)) {
        // The page could not have seen this entry, so its absence is no request to clear it.
        log_line(fmt::format(
            "[warn] settings: not clearing `{}`: the keyring could not be read in this session",
            key));
      } else if (auto r = store.remove(key); !r) {
        return std::unexpected(
            fmt::format("failed to delete `{}` from the keyring: {}", key, r.error().message));
      }
      if (it != doc.end()) doc.erase(it);
    }
    bytes = dump_json(doc, 2);
  }
  return write_document(m, "settings", path, bytes);
}

std::expected<std::optional<std::string>, std::string> load_usage(DocumentState& docs) {
  return read_document(docs.memory(), "usage", usage_path());
}

std::expected<void, std::string> save_usage(DocumentState& docs, std::string_view json) {
  if (auto ok = check_page_document("usage", json); !ok) return ok;
  return write_document(docs.memory(), "usage", usage_path(), json);
}

std::expected<std::optional<std::string>, Error> session_read(DocumentState& docs,
                                                              std::string_view name) {
  auto path = session_path(name);
  if (!path) return std::unexpected(path.error());
  return read_document(docs.memory(), "session", *path);
}

std::expected<void, Error> session_write(DocumentState& docs, std::string_view name,
                                         std::string_view json) {
  auto path = session_path(name);
  if (!path) return std::unexpected(path.error());
  if (auto ok = check_page_document("session", json); !ok) return ok;
  return write_document(docs.memory(), "session", *path, json);
}

std::expected<void, Error> session_delete(DocumentState& docs, std::string_view name) {
  auto path = session_path(name);
  if (!path) return std::unexpected(path.error());
  remember_readable(docs.memory(), *path, std::nullopt);
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    int err = errno;
    return std::unexpected(
        fmt::format("failed to delete {}: {}", display_path(*path), std::strerror(err)));
  }
  return {};
}

std::vector<UnreadableDocument> take_unreadable_documents(DocumentState& docs) {
  return docs.kept().take();
}

}  // namespace qb::config
