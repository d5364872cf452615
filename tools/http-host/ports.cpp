/*
 * Queues each event as one server-sent-events frame on every open stream; the thread that serves a
 * stream drains its queue. Locks are taken in one order, the list's mu_ first, then the stream's
 * own mu.
 */
#include "ports.hpp"

namespace qb::httphost {

std::shared_ptr<EventStream> EventStreams::open() {
  std::lock_guard lk(mu_);
  if (static_cast<int>(streams_.size()) >= cap_) return nullptr;
  return streams_.emplace_back(std::make_shared<EventStream>());
}

void EventStreams::close(const std::shared_ptr<EventStream>& s) {
  std::lock_guard lk(mu_);
  streams_.remove(s);
}

void EventStreams::deliver(std::string_view name, const Json& payload) {
  std::string frame = "event: " + std::string(name) + "\ndata: " + dump_json(payload) + "\n\n";
  std::lock_guard lk(mu_);
  for (auto& s : streams_) {
    std::lock_guard sl(s->mu);
    s->frames.push_back(frame);
    s->cv.notify_one();
  }
}

void EventStreams::close_all() {
  std::lock_guard lk(mu_);
  for (auto& s : streams_) {
    std::lock_guard sl(s->mu);
    // Set under the stream's mutex, so a reader between its check and its wait cannot miss the
    // wake-up.
    s->closed = true;
    s->cv.notify_all();
  }
}

}  // namespace qb::httphost
