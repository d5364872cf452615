#pragma once
// Single keys of desktop.json, read afresh at every call. A reader never fails and never
// writes: anything unusable gives no value. Secret keys come from the file while it still
// holds them as strings, else from the credential store the caller hands in.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secrets.hpp"

namespace qb::config {

// A top-level key of a settings text that is a non-blank string, as stored.
std::optional<std::string> settings_string(std::string_view doc_text, std::string_view key);
// The same, read from desktop.json.
std::optional<std::string> settings_string(std::string_view key);

struct StoredProxySettings {
  std::optional<std::string> mode;
  std::optional<std::string> url;
  std::optional<std::string> username;
  std::optional<std::string> password;  // any string, the empty one included; never log it
};
StoredProxySettings read_proxy_settings(platform::SecretStore& secrets);

std::optional<std::string> settings_hf_token(platform::SecretStore& secrets);  // trimmed
std::optional<std::string> settings_hf_endpoint();  // trimmed, no trailing "/", with a scheme
std::optional<std::string> settings_models_dir();   // any non-empty string
std::optional<std::string> settings_daemon_url();
std::optional<std::string> settings_daemon_token(platform::SecretStore& secrets);
// The same, telling a failed keyring lookup (the error) from a token that is not set.
std::expected<std::optional<std::string>, std::string> read_settings_daemon_token(
    platform::SecretStore& secrets);
// 1024-65535 except 1900, which only a document of version >= 2 may hold.
std::optional<std::uint16_t> settings_daemon_port();
// The string items of an array; at least one, the first not blank.
std::optional<std::vector<std::string>> settings_daemon_launch();
std::optional<std::string> settings_daemon_cwd();
std::optional<std::string> settings_release_channel();

}  // namespace qb::config
