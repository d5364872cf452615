/*
 * Decodes incoming call texts, queues outgoing messages, and holds the secret, random and origin
 * helpers. A call becomes a CallMessage only if its version, key and required fields all fit.
 * Answers, events and channel values meet in the Outbox, where push asks for one drain per batch
 * and drain returns the batch as a JSON array.
 */
#include "desktop/bridge.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace qb::desktop {

std::expected<DecodedJson, std::string> decode_call_json(std::string_view text) {
  DecodedJson out;
  auto parsed = parse_ordered_json_strict_noting(text, out.duplicate_key);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  out.value = std::move(*parsed);
  return out;
}

// Every refusal gives none without a reason. The returned message owns its data, so text may go
// away afterwards.
std::optional<CallMessage> decode_call(std::string_view text, std::string_view key) {
  auto decoded = decode_call_json(text);
  if (!decoded || !decoded->value.is_object()) return std::nullopt;
  Json& m = decoded->value;
  auto str = [&](const char* k) -> const Json* {
    auto it = m.find(k);
    return it != m.end() && it->is_string() ? &*it : nullptr;
  };
  auto v = m.find("v");
  if (v == m.end() || !v->is_number_unsigned() || v->get<std::uint64_t>() != 1) return std::nullopt;
  const Json* k = str("key");
  // The empty test matters: same_secret holds two empty strings equal, so an unset key would match
  // an empty one.
  if (!k || key.empty() || !same_secret(k->get_ref<const std::string&>(), key)) return std::nullopt;
  const Json* load = str("load");
  const Json* cmd = str("cmd");
  auto id = m.find("id");
  if (!load || !cmd || id == m.end() || !id->is_number_unsigned()) return std::nullopt;

  CallMessage out;
  out.load = load->get<std::string>();
  out.id = id->get<std::uint64_t>();
  out.cmd = cmd->get<std::string>();
  out.duplicate_key = std::move(decoded->duplicate_key);
  // A string in bytes wins over args; a bytes value of another type is ignored.
  if (const Json* b64 = str("bytes")) {
    gsize len = 0;
    guchar* raw = g_base64_decode(b64->get_ref<const std::string&>().c_str(), &len);
    Bytes bytes;
    bytes.data.assign(raw, raw + len);
    g_free(raw);
    out.payload = std::move(bytes);
  } else {
    // Moved, never copied: a copy would walk the whole (possibly deep) value.
    auto args = m.find("args");
    out.payload = args == m.end() ? Json::object() : std::move(*args);
  }
  return out;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ. It reads a.size() bytes from both
// sides, so the sizes must match first.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::expected<std::string, std::string> random_hex(std::size_t n_bytes) {
  return random_hex_from(n_bytes, [](void* buf, std::size_t n) { return getrandom(buf, n, 0); });
}

// A source may deliver less than asked: for 16 bytes, 10 and then 6 fill the buffer in two rounds.
// EINTR just tries again.
std::expected<std::string, std::string> random_hex_from(
    std::size_t n_bytes, const std::function<ssize_t(void*, std::size_t)>& source) {
  std::string raw(n_bytes, '\0');
  std::size_t got = 0;
  while (got < n_bytes) {
    ssize_t r = source(raw.data() + got, n_bytes - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      // No entropy to be had (a seccomp filter, an old kernel): never loop on it.
      return std::unexpected(
          fmt::format("no random bytes from the kernel: {}", std::strerror(errno)));
    }
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(n_bytes * 2);
  // unsigned char keeps the index in range: 0xaf gives 10 and 15, so "af".
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

void Outbox::push(Json item) {
  bool first = false;
  {
    std::lock_guard lk(mu_);
    items_.push_back(std::move(item));
    if (!scheduled_) {
      scheduled_ = true;
      first = true;
    }
  }
  // Called after the lock is released, so schedule_ may itself push or drain.
  if (first && schedule_) schedule_();
}

void Outbox::answer(const std::string& load, std::uint64_t id, bool ok, Json value) {
  Json item = Json::object();
  item["t"] = "r";
  item["load"] = load;
  item["id"] = id;
  item["ok"] = ok;
  item["v"] = std::move(value);
  push(std::move(item));
}

// Carries no load, unlike answers and channel values. The payload is copied, as the caller keeps
// it.
void Outbox::event(std::string_view name, const Json& payload) {
  Json item = Json::object();
  item["t"] = "e";
  item["name"] = name;
  item["p"] = payload;
  push(std::move(item));
}

void Outbox::channel(const std::string& load, std::uint64_t ch, std::uint64_t seq, Json value) {
  Json item = Json::object();
  item["t"] = "c";
  item["load"] = load;
  item["ch"] = ch;
  item["seq"] = seq;
  item["v"] = std::move(value);
  push(std::move(item));
}

// Items and flag change under one lock, so a concurrent push either joins this batch or schedules
// the next; clearing the flag separately could strand an item.
std::string Outbox::drain() {
  std::vector<Json> items;
  {
    std::lock_guard lk(mu_);
    items.swap(items_);
    scheduled_ = false;
  }
  if (items.empty()) return {};
  Json batch = Json::array();
  for (auto& i : items) batch.push_back(std::move(i));
  return dump_json(batch);
}

// A prefix match isn't enough: an origin ending in port 80 also begins a URL with port 8080, where
// the next character, 8, rejects it.
bool is_own_origin(std::string_view url, std::string_view origin) {
  if (url.size() < origin.size() || url.substr(0, origin.size()) != origin) return false;
  if (url.size() == origin.size()) return true;
  char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace qb::desktop
