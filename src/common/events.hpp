#pragma once
// How a module tells the world something happened: it is handed a sink and calls it with
// the event's name and JSON payload, from any thread. app/ wires the sink to the desktop
// window or the headless host's event stream; tests hand in a recorder. An empty sink
// drops events.
#include <functional>
#include <string_view>

#include "common/json.hpp"

namespace qb {

using EventSink = std::function<void(std::string_view name, Json payload)>;

}  // namespace qb
