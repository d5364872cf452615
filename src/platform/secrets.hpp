#pragma once
// The user's credential store. The libsecret store talks to the Secret Service over the
// session bus; the memory store stands in for it in tests. A secret never goes anywhere
// else: with no service reachable a save fails instead of falling back to a file.
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qb::platform {

struct SecretError {
  // True when no Secret Service answers at all (no session bus, no keyring daemon).
  bool unavailable = false;
  std::string message;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // nullopt: no entry. An error: the lookup itself failed (unreachable, locked, refused).
  virtual std::expected<std::optional<std::string>, SecretError> get(std::string_view key) = 0;
  virtual std::expected<void, SecretError> set(std::string_view key, std::string_view value) = 0;
  // Deleting an entry that does not exist succeeds.
  virtual std::expected<void, SecretError> remove(std::string_view key) = 0;
};

// Entries of the schema "com.quillberg.desktop.Secret", attribute `key`, in the default
// collection. Every call answers within kSecretServiceWait (see make_bounded_secret_store);
// the stores made here share one view of whether the service is answering.
std::shared_ptr<SecretStore> make_libsecret_store();

inline constexpr std::chrono::milliseconds kSecretServiceWait{3000};

// The inner store's calls, each on a thread of its own, answered within `wait`: a call that
// takes longer fails ("the keyring did not answer within N s", not unavailable) and goes on in
// the background; until it ends, every call fails at once the same way. Once it has ended,
// calls go to the inner store again.
std::shared_ptr<SecretStore> make_bounded_secret_store(std::shared_ptr<SecretStore> inner,
                                                       std::chrono::milliseconds wait);

// In-memory store; each operation can be made to fail on request.
class MemorySecretStore : public SecretStore {
 public:
  std::expected<std::optional<std::string>, SecretError> get(std::string_view key) override;
  std::expected<void, SecretError> set(std::string_view key, std::string_view value) override;
  std::expected<void, SecretError> remove(std::string_view key) override;

  void fail_get(bool on, bool unavailable = false);
  void fail_set(bool on, bool unavailable = false);
  void fail_remove(bool on, bool unavailable = false);
  // Direct access for assertions.
  std::map<std::string, std::string> entries() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> entries_;
  std::optional<bool> fail_get_, fail_set_, fail_remove_;  // value: unavailable
};

}  // namespace qb::platform
