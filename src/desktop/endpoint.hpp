#pragma once
// The bridge endpoint every windowed face shares: a posted text from a view on the page's own
// origin, under the process key, becomes a routed call whose answer, channel messages and
// the events go back through one outbox, drained once per main-loop turn.
#include <functional>
#include <string>
#include <string_view>

#include "desktop/bridge.hpp"
#include "desktop/builder.hpp"

namespace qb::desktop {

class BridgeEndpoint {
 public:
  // schedule is called (from any thread) when a batch starts; the face then calls drain().
  BridgeEndpoint(AppSpec& spec, std::string key, std::function<void()> schedule)
      : spec_(spec), key_(std::move(key)), outbox_(std::move(schedule)) {}

  // One posted message from the view now showing page_url; anything not ours is dropped.
  void on_message(std::string_view text, std::string_view page_url);
  void event(std::string_view name, const Json& payload) { outbox_.event(name, payload); }
  // The waiting batch as JSON text, empty when none.
  std::string drain() { return outbox_.drain(); }
  const std::string& key() const { return key_; }

 private:
  AppSpec& spec_;
  std::string key_;
  Outbox outbox_;
};

}  // namespace qb::desktop
