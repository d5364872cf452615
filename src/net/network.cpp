#include "net/network.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/text.hpp"
#include "config/config_dir.hpp"
#include "platform/env.hpp"
#include "platform/file_stamp.hpp"

namespace qb::net {
namespace {

// The proxy settings are read for every request. The password lives in the credential
// store, one D-Bus round trip away, and only a settings save writes it, so it is kept until
// the next save. Once saves are followed (start-up), the stored fields are kept too, read
// again after a save or when the file is no longer the one they came from (a hand edit). A
// read that overlapped a save is not kept.
using FileIdentity = platform::FileStamp;

}  // namespace

struct Network::StoredCache {
  std::mutex mu;
  std::uint64_t generation = 0;
  bool password_valid = false;
  std::optional<std::string> password;
  bool keep_fields = false;                           // set once saves call forget_stored_password
  std::optional<config::StoredProxySettings> fields;  // password included
  std::filesystem::path path;
  std::optional<FileIdentity> identity;

  std::shared_ptr<platform::SecretStore> secrets;

  config::StoredProxySettings read();
};

config::StoredProxySettings Network::StoredCache::read() {
  const std::filesystem::path file = config::settings_path();
  const std::optional<FileIdentity> id = platform::file_stamp(file);
  std::uint64_t gen = 0;
  {
    std::lock_guard lk(mu);
    if (keep_fields && fields && path == file && identity == id) return *fields;
    gen = generation;
  }
  config::StoredProxySettings s = id ? stored_proxy_fields(file) : config::StoredProxySettings{};
  const bool wants_password = wants_stored_password(s);
  bool have_password = !wants_password;
  if (wants_password) {
    std::lock_guard lk(mu);
    if (password_valid && generation == gen) {
      s.password = password;
      have_password = true;
    }
  }
  if (!have_password) s.password = config::read_proxy_settings(*secrets).password;
  std::lock_guard lk(mu);
  if (generation == gen) {
    if (wants_password) {
      password_valid = true;
      password = s.password;
    }
    // Kept only when the file did not change while it was read.
    if (keep_fields && id && platform::file_stamp(file) == id) {
      fields = s;
      path = file;
      identity = id;
    }
  }
  return s;
}

Network::Network(std::shared_ptr<platform::SecretStore> secrets)
    : stored_(std::make_shared<StoredCache>()), sources_(proxy_sources(secrets)) {
  stored_->secrets = std::move(secrets);
  sources_.stored = [cache = stored_] { return cache->read(); };
}

Network::Network(ProxySources sources) : sources_(std::move(sources)) {}

std::shared_ptr<const HttpClient> Network::client() {
  ProxySettings s = proxy_settings();
  std::lock_guard lk(client_mu_);
  if (client_ && client_->settings() == s) return client_;
  client_ = build_http_client(s);
  return client_;
}

void Network::apply_env() {
  auto list = proxy_env_vars(proxy_settings(), sources_);
  std::lock_guard lk(applied_mu_);
  if (applied_ && *applied_ == list) return;
  for (const auto& a : list) {
    if (!storable(a)) continue;
    auto current = platform::env_get(a.name);
    if (current && !text::is_valid_utf8(*current)) current.reset();
    if (current && a.value && *current == *a.value) continue;
    if (!a.value) {
      if (current || platform::env_get(a.name)) platform::env_unset(a.name);
    } else {
      platform::env_set(a.name, *a.value);
    }
  }
  applied_ = std::move(list);
}

void Network::forget_stored_password() {
  if (!stored_) return;
  std::lock_guard lk(stored_->mu);
  ++stored_->generation;
  stored_->password_valid = false;
  stored_->password.reset();
  stored_->fields.reset();
  stored_->identity.reset();
}

void Network::keep_stored_settings() {
  if (!stored_) return;
  std::lock_guard lk(stored_->mu);
  ++stored_->generation;
  stored_->keep_fields = true;
}

std::expected<Json, std::string> proxy_detect(const Network& net) {
  const ProxySources src = net.sources();
  return proxy_detect_json(detect_system_proxy(src), resolve_proxy_settings(src));
}

std::function<void()> install_proxy_environment(
    Network& net, std::function<void(const ProxySettings&)> on_applied) {
  snapshot_startup_proxy_env();
  net.apply_env();
  if (on_applied) on_applied(net.proxy_settings());
  // The caller runs this after every save, which clears what is kept: the settings are read
  // once per save, not three times per request.
  net.keep_stored_settings();
  return [&net, on_applied = std::move(on_applied)] {
    net.forget_stored_password();
    net.apply_env();
    if (on_applied) on_applied(net.proxy_settings());
  };
}

}  // namespace qb::net
