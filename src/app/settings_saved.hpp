#pragma once
// What follows a settings save: the application's list of hooks (the proxy environment, the
// engine's daemon token), run in the order added after every successful save.
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/documents.hpp"

namespace qb::app {

class SettingsSaved {
 public:
  void add(std::function<void()> hook);
  void run() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::function<void()>> hooks_;
};

// The command's body: config::save_settings, then the hooks when it succeeded.
std::expected<void, std::string> save_settings(config::DocumentState& docs,
                                               const SettingsSaved& saved, std::string_view json);

}  // namespace qb::app
