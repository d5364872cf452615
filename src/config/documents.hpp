#pragma once
// The page's stored documents: desktop.json, usage.json and sessions/<name>.json, kept as
// texts. The secret keys of desktop.json live in the credential store, never in the file.
#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secrets.hpp"

namespace qb::config {

inline constexpr std::array<std::string_view, 3> kSecretKeys = {"hf_token", "proxy_password",
                                                                "daemon_token"};

// The credential store used by the documents and the key readers. The default is the
// libsecret store; tests install a memory store (nullptr restores the default).
void set_secret_store(std::shared_ptr<platform::SecretStore> store);
std::shared_ptr<platform::SecretStore> secret_store();
// Forgets which secret lookups failed in this process (tests).
void reset_secret_lookup_failures();

// Loads answer the whole text, or nullopt when the file is missing or a folder.
// Errors: "failed to read {path}: {cause}".
std::expected<std::optional<std::string>, std::string> load_settings();
std::expected<void, std::string> save_settings(std::string_view json);
std::expected<std::optional<std::string>, std::string> load_usage();
std::expected<void, std::string> save_usage(std::string_view json);
std::expected<std::optional<std::string>, std::string> session_read(std::string_view name);
std::expected<void, std::string> session_write(std::string_view name, std::string_view json);
// A session that does not exist is deleted already. Error: "failed to delete {path}: {}".
std::expected<void, std::string> session_delete(std::string_view name);

}  // namespace qb::config
