#include "config/settings_keys.hpp"

#include "common/json.hpp"
#include "common/text.hpp"
#include "config/config_dir.hpp"
#include "config/text_file.hpp"

namespace qb::config {
namespace {

// desktop.json as an object, or nothing on any failure.
std::optional<SortedJson> read_doc_object(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::optional<SortedJson> read_doc() {
  auto text = read_text_file(settings_path());
  if (!text || !*text) return std::nullopt;
  return read_doc_object(**text);
}

const SortedJson* find(const SortedJson& doc, std::string_view key) {
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

std::optional<std::string> non_blank(const SortedJson& doc, std::string_view key) {
  const SortedJson* v = find(doc, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  if (text::is_blank(s)) return std::nullopt;
  return s;
}

// A secret from the file while it still holds a string, else from the credential store (a
// failed lookup counts as no entry). Without a readable settings object there are no settings
// at all, secrets included.
std::optional<std::string> secret_value(platform::SecretStore& secrets,
                                        const std::optional<SortedJson>& doc,
                                        std::string_view key) {
  if (!doc) return std::nullopt;
  const SortedJson* v = find(*doc, key);
  if (v != nullptr && v->is_string()) return v->get<std::string>();
  auto got = secrets.get(key);
  if (!got) return std::nullopt;
  return *got;
}

std::optional<std::string> blank_to_none(std::optional<std::string> v) {
  if (!v || text::is_blank(*v)) return std::nullopt;
  return v;
}

// A non-negative JSON integer (no fraction, no exponent written as float).
std::optional<std::uint64_t> non_negative_integer(const SortedJson* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> settings_string(std::string_view doc_text, std::string_view key) {
  auto doc = read_doc_object(doc_text);
  if (!doc) return std::nullopt;
  return non_blank(*doc, key);
}

std::optional<std::string> settings_string(std::string_view key) {
  auto doc = read_doc();
  if (!doc) return std::nullopt;
  return non_blank(*doc, key);
}

StoredProxySettings read_proxy_settings(platform::SecretStore& secrets) {
  StoredProxySettings out;
  auto doc = read_doc();
  if (!doc) return out;
  out.mode = non_blank(*doc, "proxy_mode");
  out.url = non_blank(*doc, "proxy_url");
  out.username = non_blank(*doc, "proxy_username");
  out.password = secret_value(secrets, doc, "proxy_password");
  return out;
}

std::optional<std::string> settings_hf_token(platform::SecretStore& secrets) {
  auto v = blank_to_none(secret_value(secrets, read_doc(), "hf_token"));
  if (!v) return std::nullopt;
  return std::string(text::trim(*v));
}

std::optional<std::string> settings_hf_endpoint() {
  auto v = settings_string("hf_endpoint");
  if (!v) return std::nullopt;
  std::string_view s = text::trim(*v);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  if (s.find("://") != std::string_view::npos) return std::string(s);
  return "https://" + std::string(s);
}

std::optional<std::string> settings_models_dir() {
  auto doc = read_doc();
  if (!doc) return std::nullopt;
  const SortedJson* v = find(*doc, "models_dir");
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<std::string> settings_daemon_url() {
  return settings_string("daemon_url");
}

std::optional<std::string> settings_daemon_token(platform::SecretStore& secrets) {
  return blank_to_none(secret_value(secrets, read_doc(), "daemon_token"));
}

std::expected<std::optional<std::string>, std::string> read_settings_daemon_token(
    platform::SecretStore& secrets) {
  auto doc = read_doc();
  if (!doc) return std::nullopt;
  const SortedJson* v = find(*doc, "daemon_token");
  if (v != nullptr && v->is_string()) return blank_to_none(v->get<std::string>());
  auto got = secrets.get("daemon_token");
  if (!got) return std::unexpected(got.error().message);
  return blank_to_none(*got);
}

std::optional<std::uint16_t> settings_daemon_port() {
  auto doc = read_doc();
  if (!doc) return std::nullopt;
  auto port = non_negative_integer(find(*doc, "daemon_port"));
  if (!port) return std::nullopt;
  auto version = non_negative_integer(find(*doc, "version"));
  bool is_new = version && *version >= 2;
  if (*port < 1024 || *port > 65535) return std::nullopt;
  if (*port == 1900 && !is_new) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

std::optional<std::vector<std::string>> settings_daemon_launch() {
  auto doc = read_doc();
  if (!doc) return std::nullopt;
  const SortedJson* v = find(*doc, "daemon_launch");
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  if (out.empty() || text::is_blank(out.front())) return std::nullopt;
  return out;
}

std::optional<std::string> settings_daemon_cwd() {
  return settings_string("daemon_cwd");
}

std::optional<std::string> settings_release_channel() {
  return settings_string("releaseChannel");
}

}  // namespace qb::config
