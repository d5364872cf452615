#pragma once
// The page's stored documents: desktop.json, usage.json and sessions/<name>.json, kept as
// texts. The secret keys of desktop.json live in the credential store, never in the file.
#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/kept_copies.hpp"
#include "platform/secrets.hpp"

namespace qb::config {

inline constexpr std::array<std::string_view, 3> kSecretKeys = {"hf_token", "proxy_password",
                                                                "daemon_token"};

// What one application's documents remember between calls: which secret lookups of the
// page's last load failed (a save must not delete an entry the page could not see), which
// files were last seen readable, which folders were swept of leftovers, and the copies kept
// of unreadable documents. The secret keys go to and come from the credential store it is
// given (the application's; tests hand a memory store).
class DocumentState {
 public:
  explicit DocumentState(std::shared_ptr<platform::SecretStore> secrets);
  ~DocumentState();
  DocumentState(const DocumentState&) = delete;
  DocumentState& operator=(const DocumentState&) = delete;

  struct Memory;  // in the .cpp
  Memory& memory() const { return *memory_; }
  KeptCopies& kept() const;
  platform::SecretStore& secrets() const { return *secrets_; }

 private:
  std::unique_ptr<Memory> memory_;
  std::shared_ptr<platform::SecretStore> secrets_;
};

// Loads answer the whole text, or nullopt when the file is missing or a folder.
// Errors: "failed to read {path}: {cause}".
std::expected<std::optional<std::string>, std::string> load_settings(DocumentState& docs);
std::expected<void, std::string> save_settings(DocumentState& docs, std::string_view json);
std::expected<std::optional<std::string>, std::string> load_usage(DocumentState& docs);
std::expected<void, std::string> save_usage(DocumentState& docs, std::string_view json);
// The session commands: a name session_path refuses fails with its InvalidArgs error.
std::expected<std::optional<std::string>, Error> session_read(DocumentState& docs,
                                                              std::string_view name);
std::expected<void, Error> session_write(DocumentState& docs, std::string_view name,
                                         std::string_view json);
// A session that does not exist is deleted already. Error: "failed to delete {path}: {}".
std::expected<void, Error> session_delete(DocumentState& docs, std::string_view name);
// The unreadable documents kept since the page was last told (KeptCopies::take).
std::vector<UnreadableDocument> take_unreadable_documents(DocumentState& docs);

}  // namespace qb::config
