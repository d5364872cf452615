#pragma once
// The network side of one application: where the proxy settings come from (with the stored
// ones kept between reads once saves are followed), what was last applied to the
// environment overlay, and the one client the back end's own requests share. Start-up
// makes one and the application manages it; tests make their own over their own sources.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "net/discovery.hpp"
#include "net/http_client.hpp"
#include "net/proxy.hpp"
#include "net/proxy_env.hpp"

namespace qb::net {

class Network {
 public:
  // Reads desktop.json (the password from `secrets`) and the start-up snapshot.
  explicit Network(std::shared_ptr<platform::SecretStore> secrets);
  // Fixed sources, used as they are (tests).
  explicit Network(ProxySources sources);
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  ProxySources sources() const { return sources_; }
  // The settings in force, afresh at every call (see resolve_proxy_settings).
  ProxySettings proxy_settings() const { return resolve_proxy_settings(sources_); }

  // The client for the settings in force, resolved at every call; a new one is built only
  // when they differ from those of the kept one. Requests holding the old one finish on it.
  std::shared_ptr<const HttpClient> client();

  // Brings the overlay in line with the settings in force. Does nothing when the list equals
  // the one this network applied last (even if the overlay changed meanwhile).
  void apply_env();

  // The stored proxy password is kept between reads (it sits behind a D-Bus call); a
  // settings save calls this so the next read fetches it again, with the stored fields.
  void forget_stored_password();
  // From now on the stored fields are kept between reads as well, until the next
  // forget_stored_password or a change of the file; for an application whose settings saves
  // call that (install_proxy_environment does both).
  void keep_stored_settings();

  struct StoredCache;  // the kept stored settings (in the .cpp)

 private:
  std::shared_ptr<StoredCache> stored_;  // none with fixed sources
  ProxySources sources_;

  std::mutex applied_mu_;
  std::optional<std::vector<EnvAssignment>> applied_;

  std::mutex client_mu_;
  std::shared_ptr<const HttpClient> client_;
};

// The command's body: discovery and resolution, serialised. Fails only on serialisation.
std::expected<Json, std::string> proxy_detect(const Network& net);

// Start-up: takes the snapshot and applies the proxy environment. Answers what must run
// after every successful settings save (it applies the environment again). on_applied (the
// web view's proxy, for one) is called with the settings in force right after each of those
// applications.
[[nodiscard]] std::function<void()> install_proxy_environment(
    Network& net, std::function<void(const ProxySettings&)> on_applied = {});

}  // namespace qb::net
