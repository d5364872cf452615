/*
 * Keeps secrets by key in the desktop keyring through libsecret, puts a time limit on each call,
 * and offers an in-memory store with switchable failures. BoundedStore runs an operation of its
 * inner store on a detached thread and waits for it through a ServiceWait; while a late call is
 * unfinished, further calls over the same ServiceWait fail at once. Failures from libsecret go
 * through take_error, which asks the session bus whether a Secret Service exists, so a caller can
 * tell a missing keyring from a refusal.
 */
#include "platform/secrets.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

namespace qb::platform {
namespace {

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v;
    // libsecret reads the attributes up to the first null name, so the zeroed rest ends the list
    // after "key".
    std::memset(&v, 0, sizeof v);
    v.name = "com.quillberg.desktop.Secret";
    // With no flags, lookups match the schema name as well as the key; changing the name would
    // hide entries already stored.
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0].name = "key";
    v.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return v;
  }();
  return &s;
}

// True when a session bus answers and something owns, or can be started as, the Secret
// Service. Asked only after an operation failed, to tell "no keyring here" from a refusal.
bool service_reachable() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    g_clear_error(&err);
    return false;
  }
  bool found = false;
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kSecretsBusName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, &err);
  if (owned != nullptr) {
    gboolean b = FALSE;
    g_variant_get(owned, "(b)", &b);
    found = b != FALSE;
    g_variant_unref(owned);
  }
  // GLib wants a null error pointer at the start of a call, so a failed first query is cleared
  // before the second reuses err.
  g_clear_error(&err);
  // A service that is not running now may still be started by the bus on demand, so the
  // activatable names count too.
  if (!found) {
    GVariant* names = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, &err);
    if (names != nullptr) {
      GVariantIter* it = nullptr;
      const gchar* name = nullptr;
      g_variant_get(names, "(as)", &it);
      // "&s" lends a pointer into the variant: name is not freed here and must not be used after
      // names is released.
      while (g_variant_iter_loop(it, "&s", &name)) {
        if (std::strcmp(name, kSecretsBusName) == 0) found = true;
      }
      g_variant_iter_free(it);
      g_variant_unref(names);
    }
    g_clear_error(&err);
  }
  g_object_unref(bus);
  return found;
}

// Takes ownership of err and frees it, so callers must not touch it afterwards; a null err gives
// "unknown error". The bus queries run on the calling thread and may add up to 2 s each.
SecretError take_error(GError* err, const char* what) {
  SecretError e;
  e.unavailable = !service_reachable();
  std::string cause = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  e.message = e.unavailable ? std::string("no Secret Service is reachable (") + cause + ")"
                            : std::string(what) + ": " + cause;
  return e;
}

class LibsecretStore : public SecretStore {
 public:
  std::expected<std::optional<std::string>, SecretError> get(std::string_view key) override {
    // A string_view need not end in NUL, while libsecret takes C strings, hence the copy.
    std::string k(key);
    GError* err = nullptr;
    SecretValue* v =
        secret_password_lookup_binary_sync(schema(), nullptr, &err, "key", k.c_str(), nullptr);
    if (err != nullptr) {
      if (v != nullptr) secret_value_unref(v);
      return std::unexpected(take_error(err, "the keyring refused the lookup"));
    }
    // A null value without an error means that no such entry exists, which is a normal result and
    // not a failure.
    if (v == nullptr) return std::optional<std::string>();
    gsize len = 0;
    const gchar* bytes = secret_value_get(v, &len);
    // Built from the length and not up to a NUL, so values with zero bytes come back whole.
    std::string out(bytes != nullptr ? bytes : "", bytes != nullptr ? len : 0);
    secret_value_unref(v);
    return std::optional<std::string>(std::move(out));
  }

  std::expected<void, SecretError> set(std::string_view key, std::string_view value) override {
    std::string k(key);
    std::string label = "Quillberg Desktop: " + k;
    SecretValue* v =
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    GError* err = nullptr;
    gboolean ok =
        secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v,
                                          nullptr, &err, "key", k.c_str(), nullptr);
    // The store call is synchronous, so our reference can be dropped whether it succeeded or not.
    secret_value_unref(v);
    if (!ok || err != nullptr) {
      return std::unexpected(take_error(err, "the keyring refused to store it"));
    }
    return {};
  }

  std::expected<void, SecretError> remove(std::string_view key) override {
    std::string k(key);
    GError* err = nullptr;
    // The returned flag is also false when nothing matched, so only err tells a failure; deleting
    // an absent key succeeds.
    secret_password_clear_sync(schema(), nullptr, &err, "key", k.c_str(), nullptr);
    if (err != nullptr) {
      SecretError e = take_error(err, "the keyring refused to delete it");
      // With no keyring at all there is no entry to delete.
      if (e.unavailable) return {};
      return std::unexpected(std::move(e));
    }
    return {};
  }
};

// What the bounded stores over one service share: the calls that did not answer in time
// and have not ended yet.
struct ServiceWait {
  // Also guards the result and late fields of each Call in BoundedStore::run.
  std::mutex mu;
  std::condition_variable answered;
  int late = 0;  // REQUIRES: mu held
};

class BoundedStore : public SecretStore {
 public:
  BoundedStore(std::shared_ptr<SecretStore> inner, std::shared_ptr<ServiceWait> shared,
               std::chrono::milliseconds wait)
      : inner_(std::move(inner)), shared_(std::move(shared)), wait_(wait) {}

  std::expected<std::optional<std::string>, SecretError> get(std::string_view key) override {
    // The key is copied into the closure because the thread may still run after the caller has
    // timed out and its string_view has gone.
    return run<std::optional<std::string>>(
        [k = std::string(key)](SecretStore& s) { return s.get(k); });
  }
  std::expected<void, SecretError> set(std::string_view key, std::string_view value) override {
    return run<void>(
        [k = std::string(key), v = std::string(value)](SecretStore& s) { return s.set(k, v); });
  }
  std::expected<void, SecretError> remove(std::string_view key) override {
    return run<void>([k = std::string(key)](SecretStore& s) { return s.remove(k); });
  }

 private:
  SecretError late_error() const {
    // unavailable stays false, so a slow service is not taken for a missing one. A wait of 1500 ms
    // reads "1.5 s".
    return SecretError{false, fmt::format("the keyring did not answer within {:g} s",
                                          static_cast<double>(wait_.count()) / 1000.0)};
  }

  template <class T>
  std::expected<T, SecretError> run(std::function<std::expected<T, SecretError>(SecretStore&)> op) {
    using Result = std::expected<T, SecretError>;
    // Held by both the caller and the thread through a shared_ptr, since either may finish first.
    struct Call {
      std::optional<Result> result;
      bool late = false;
    };
    auto call = std::make_shared<Call>();
    // Held from the check of late until wait_for releases it, so the new thread cannot publish its
    // result before the caller is waiting.
    std::unique_lock lk(shared_->mu);
    // A service that has not answered an earlier call is not asked again until it does.
    if (shared_->late > 0) return std::unexpected(late_error());
    try {
      // Detached on purpose: a service that never answers holds this thread until its own
      // time-out, and the process ends with _exit.
      std::thread([inner = inner_, shared = shared_, call, op = std::move(op)] {
        // Runs without the lock; otherwise a stuck service would also block every other caller at
        // the mutex, beyond its time limit.
        Result r = op(*inner);
        std::lock_guard done(shared->mu);
        call->result = std::move(r);
        // Only a call that was counted as late takes its count back. Flag and count change under
        // the same lock, so late returns to 0 once the overdue calls have ended.
        if (call->late) --shared->late;
        // Several callers may wait on this one condition variable, each for its own Call, so all
        // are woken and check their own result.
        shared->answered.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      return std::unexpected(SecretError{false, "could not start a keyring call"});
    }
    // The predicate is checked once more at the time-out, so a result that arrived just then is
    // still returned.
    if (shared_->answered.wait_for(lk, wait_, [&] { return call->result.has_value(); }))
      return std::move(*call->result);
    call->late = true;
    ++shared_->late;
    return std::unexpected(late_error());
  }

  std::shared_ptr<SecretStore> inner_;
  std::shared_ptr<ServiceWait> shared_;
  std::chrono::milliseconds wait_;
};

SecretError injected(bool unavailable) {
  return SecretError{unavailable, unavailable ? "no Secret Service is reachable (test)"
                                              : "the keyring refused (test)"};
}

}  // namespace

std::shared_ptr<SecretStore> make_libsecret_store() {
  // One ServiceWait for the whole process: a call stuck in one libsecret store makes the others
  // fail fast too.
  static const auto service = std::make_shared<ServiceWait>();
  return std::make_shared<BoundedStore>(std::make_shared<LibsecretStore>(), service,
                                        kSecretServiceWait);
}

std::shared_ptr<SecretStore> make_bounded_secret_store(std::shared_ptr<SecretStore> inner,
                                                       std::chrono::milliseconds wait) {
  // This store gets a ServiceWait of its own, so its late calls do not affect other stores.
  return std::make_shared<BoundedStore>(std::move(inner), std::make_shared<ServiceWait>(), wait);
}

std::expected<std::optional<std::string>, SecretError> MemorySecretStore::get(
    std::string_view key) {
  std::lock_guard lk(mu_);
  // The optional has three states: empty lets the call through, false injects a refusal, true an
  // unreachable service.
  if (fail_get_) return std::unexpected(injected(*fail_get_));
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

std::expected<void, SecretError> MemorySecretStore::set(std::string_view key,
                                                        std::string_view value) {
  std::lock_guard lk(mu_);
  if (fail_set_) return std::unexpected(injected(*fail_set_));
  // An existing key gets the new value.
  entries_.insert_or_assign(std::string(key), std::string(value));
  return {};
}

std::expected<void, SecretError> MemorySecretStore::remove(std::string_view key) {
  std::lock_guard lk(mu_);
  if (fail_remove_) {
    if (*fail_remove_) return {};  // unreachable: nothing to delete, like the real store
    return std::unexpected(injected(false));
  }
  auto it = entries_.find(key);
  if (it != entries_.end()) entries_.erase(it);
  return {};
}

void MemorySecretStore::fail_get(bool on, bool unavailable) {
  std::lock_guard lk(mu_);
  // Switching off clears the optional, whatever unavailable says.
  fail_get_ = on ? std::optional<bool>(unavailable) : std::nullopt;
}
void MemorySecretStore::fail_set(bool on, bool unavailable) {
  std::lock_guard lk(mu_);
  fail_set_ = on ? std::optional<bool>(unavailable) : std::nullopt;
}
void MemorySecretStore::fail_remove(bool on, bool unavailable) {
  std::lock_guard lk(mu_);
  fail_remove_ = on ? std::optional<bool>(unavailable) : std::nullopt;
}

std::map<std::string, std::string> MemorySecretStore::entries() const {
  std::lock_guard lk(mu_);
  // A copy made under the lock, so the caller can read it while other threads change the store.
  return {entries_.begin(), entries_.end()};
}

}  // namespace qb::platform
