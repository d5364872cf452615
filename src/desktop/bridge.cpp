#include "desktop/bridge.hpp"

#include <glib.h>
#include <sys/random.h>

namespace qb::desktop {

std::optional<CallMessage> decode_call(std::string_view text, std::string_view key) {
  std::string duplicate;
  auto parsed = parse_ordered_json_strict(text, DuplicateKeys::Reject);
  if (!parsed && parsed.error().rfind("duplicate field `", 0) == 0) {
    duplicate = parsed.error().substr(17, parsed.error().size() - 18);
    parsed = parse_ordered_json_strict(text, DuplicateKeys::LastWins);
  }
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& m = *parsed;
  auto str = [&](const char* k) -> const Json* {
    auto it = m.find(k);
    return it != m.end() && it->is_string() ? &*it : nullptr;
  };
  auto v = m.find("v");
  if (v == m.end() || !v->is_number_unsigned() || v->get<std::uint64_t>() != 1) return std::nullopt;
  const Json* k = str("key");
  if (!k || k->get_ref<const std::string&>() != key || key.empty()) return std::nullopt;
  const Json* load = str("load");
  const Json* cmd = str("cmd");
  auto id = m.find("id");
  if (!load || !cmd || id == m.end() || !id->is_number_unsigned()) return std::nullopt;

  CallMessage out;
  out.load = load->get<std::string>();
  out.id = id->get<std::uint64_t>();
  out.cmd = cmd->get<std::string>();
  out.duplicate_key = std::move(duplicate);
  if (const Json* b64 = str("bytes")) {
    gsize len = 0;
    guchar* raw = g_base64_decode(b64->get_ref<const std::string&>().c_str(), &len);
    Bytes bytes;
    bytes.data.assign(raw, raw + len);
    g_free(raw);
    out.payload = std::move(bytes);
  } else {
    auto args = m.find("args");
    out.payload = args == m.end() ? Json::object() : *args;
  }
  return out;
}

std::string random_hex(std::size_t n_bytes) {
  std::string raw(n_bytes, '\0');
  std::size_t got = 0;
  while (got < n_bytes) {
    ssize_t r = getrandom(raw.data() + got, n_bytes - got, 0);
    if (r > 0) got += static_cast<std::size_t>(r);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(n_bytes * 2);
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

bool is_own_origin(std::string_view url, std::string_view origin) {
  if (url.size() < origin.size() || url.substr(0, origin.size()) != origin) return false;
  if (url.size() == origin.size()) return true;
  char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace qb::desktop
