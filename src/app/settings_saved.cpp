/*
 * Keeps a mutex-guarded hook list, which save_settings runs once the documents are written.
 */
#include "app/settings_saved.hpp"

namespace qb::app {

void SettingsSaved::add(std::function<void()> hook) {
  if (!hook) return;
  std::lock_guard lk(mu_);
  hooks_.push_back(std::move(hook));
}

void SettingsSaved::run() const {
  // Copied under the lock and called without it, so a hook may itself call add without
  // deadlocking.
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lk(mu_);
    hooks = hooks_;
  }
  for (const auto& hook : hooks) hook();
}

std::expected<void, std::string> save_settings(config::DocumentState& docs,
                                               const SettingsSaved& saved, std::string_view json) {
  if (auto w = config::save_settings(docs, json); !w) return w;
  saved.run();
  return {};
}

}  // namespace qb::app
