#include "config/documents.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "config/atomic_write.hpp"
#include "config/config_dir.hpp"
#include "config/detail.hpp"
#include "config/text_file.hpp"

namespace qb::config {
namespace {

struct StoreState {
  std::mutex mu;
  std::shared_ptr<platform::SecretStore> store;
  std::array<bool, kSecretKeys.size()> lookup_failed{};
  std::vector<std::function<void()>> saved_hooks;
};

StoreState& state() {
  static StoreState s;
  return s;
}

std::size_t key_index(std::string_view key) {
  for (std::size_t i = 0; i < kSecretKeys.size(); ++i) {
    if (kSecretKeys[i] == key) return i;
  }
  return kSecretKeys.size();
}

void mark_lookup(std::string_view key, bool failed) {
  std::size_t i = key_index(key);
  if (i == kSecretKeys.size()) return;
  std::lock_guard lk(state().mu);
  state().lookup_failed[i] = failed;
}

bool lookup_failed(std::string_view key) {
  std::size_t i = key_index(key);
  if (i == kSecretKeys.size()) return false;
  std::lock_guard lk(state().mu);
  return state().lookup_failed[i];
}

void log_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Once per configuration folder and process: the leftovers of writers that crashed.
void sweep_leftovers() {
  static std::mutex mu;
  static std::set<std::filesystem::path> swept;
  auto dir = config_dir();
  {
    std::lock_guard lk(mu);
    if (!swept.insert(dir).second) return;
  }
  remove_stale_temporaries(dir);
  remove_stale_temporaries(dir / "sessions");
}

std::expected<std::optional<std::string>, std::string> read_document(
    const std::filesystem::path& path) {
  sweep_leftovers();
  return read_text_file(path);
}

std::expected<void, std::string> write_document(const std::filesystem::path& path,
                                                std::string_view bytes) {
  sweep_leftovers();
  return write_file_atomic(path, bytes, Access::Private);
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

}  // namespace

namespace detail {

std::optional<std::string> lookup_secret(std::string_view key, bool for_page) {
  auto store = secret_store();
  auto got = store->get(key);
  if (for_page) mark_lookup(key, !got);
  if (!got) return std::nullopt;
  return *got;
}

}  // namespace detail

void set_secret_store(std::shared_ptr<platform::SecretStore> store) {
  std::lock_guard lk(state().mu);
  state().store = std::move(store);
  state().lookup_failed = {};
}

std::shared_ptr<platform::SecretStore> secret_store() {
  std::lock_guard lk(state().mu);
  if (!state().store) state().store = platform::make_libsecret_store();
  return state().store;
}

void reset_secret_lookup_failures() {
  std::lock_guard lk(state().mu);
  state().lookup_failed = {};
}

void on_settings_saved(std::function<void()> hook) {
  std::lock_guard lk(state().mu);
  if (hook) {
    state().saved_hooks.push_back(std::move(hook));
  } else {
    state().saved_hooks.clear();
  }
}

std::expected<std::optional<std::string>, std::string> load_settings() {
  auto path = settings_path();
  auto text = read_document(path);
  if (!text || !*text) return text;
  auto parsed = parse_ordered_json_strict(**text);
  if (!parsed || !parsed->is_object()) return text;
  Json doc = std::move(*parsed);

  // Clear-text secrets left in the file move to the store; the file keeps them until all
  // of them are stored, so nothing is lost when the store refuses.
  auto store = secret_store();
  bool had_clear = false;
  bool moved_all = true;
  for (auto key : kSecretKeys) {
    auto it = doc.find(std::string(key));
    if (it == doc.end() || !it->is_string()) continue;
    had_clear = true;
    if (auto r = store->set(key, it->get_ref<const std::string&>()); !r) {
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
    if (auto w = write_document(path, dump_json(rest, 2)); !w) {
      log_line("[warn] settings: could not rewrite the settings without secrets: " + w.error());
    }
  }

  for (auto key : kSecretKeys) {
    auto it = doc.find(std::string(key));
    // A value still in the file (not moved) is newer than any entry.
    if (it != doc.end() && it->is_string() && !moved_all) continue;
    if (auto v = detail::lookup_secret(key, /*for_page=*/true)) doc[std::string(key)] = *v;
  }
  return std::optional<std::string>(dump_json(doc, 2));
}

std::expected<void, std::string> save_settings(std::string_view json) {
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
    auto store = secret_store();
    for (auto key : kSecretKeys) {
      auto it = doc.find(std::string(key));
      if (it != doc.end() && it->is_string()) {
        if (auto r = store->set(key, it->get_ref<const std::string&>()); !r) {
          return std::unexpected(
              fmt::format("failed to store `{}` in the keyring: {}", key, r.error().message));
        }
        mark_lookup(key, false);
      } else if (lookup_failed(key)) {
        // The page could not have seen this entry, so its absence is no request to clear it.
        log_line(fmt::format(
            "[warn] settings: not clearing `{}`: the keyring could not be read in this session",
            key));
      } else if (auto r = store->remove(key); !r) {
        return std::unexpected(
            fmt::format("failed to delete `{}` from the keyring: {}", key, r.error().message));
      }
      if (it != doc.end()) doc.erase(it);
    }
    bytes = dump_json(doc, 2);
  }
  if (auto w = write_document(path, bytes); !w) return w;

  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lk(state().mu);
    hooks = state().saved_hooks;
  }
  for (const auto& hook : hooks) hook();
  return {};
}

std::expected<std::optional<std::string>, std::string> load_usage() {
  return read_document(usage_path());
}

std::expected<void, std::string> save_usage(std::string_view json) {
  if (auto ok = check_page_document("usage", json); !ok) return ok;
  return write_document(usage_path(), json);
}

std::expected<std::optional<std::string>, std::string> session_read(std::string_view name) {
  auto path = session_path(name);
  if (!path) return std::unexpected(path.error());
  return read_document(*path);
}

std::expected<void, std::string> session_write(std::string_view name, std::string_view json) {
  auto path = session_path(name);
  if (!path) return std::unexpected(path.error());
  if (auto ok = check_page_document("session", json); !ok) return ok;
  return write_document(*path, json);
}

std::expected<void, std::string> session_delete(std::string_view name) {
  auto path = session_path(name);
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    int err = errno;
    return std::unexpected(
        fmt::format("failed to delete {}: {}", display_path(*path), std::strerror(err)));
  }
  return {};
}

}  // namespace qb::config
