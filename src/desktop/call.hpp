#pragma once
// One page call: its payload, its one-shot responder and its per-call channels.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace qb::desktop {

struct Bytes {
  std::vector<std::uint8_t> data;
};
using Payload = std::variant<Json, Bytes>;

// Answers a call exactly once, from any thread; later answers are dropped. A responder
// dropped without an answer answers nothing (the call stays pending, as a never-answered
// command should).
class Responder {
 public:
  using Sink = std::function<void(bool ok, Json value)>;
  // A face that answers by kind (the headless host picks its status from it).
  using KindSink = std::function<void(bool ok, Json value, ErrorKind kind)>;
  Responder() = default;
  explicit Responder(Sink sink)
      : state_(std::make_shared<State>(
            [s = std::move(sink)](bool ok, Json v, ErrorKind) { s(ok, std::move(v)); })) {}
  explicit Responder(KindSink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void resolve(Json value) const { answer(true, std::move(value), ErrorKind::Other); }
  // Rejections are plain strings on the wire; the kind travels beside them.
  void reject(Error error) const { answer(false, Json(std::move(error.text)), error.kind); }
  bool answered() const { return state_ && state_->done.load(); }

 private:
  struct State {
    explicit State(KindSink s) : sink(std::move(s)) {}
    KindSink sink;
    std::atomic<bool> done{false};
  };
  void answer(bool ok, Json value, ErrorKind kind) const {
    if (!state_ || state_->done.exchange(true)) return;
    state_->sink(ok, std::move(value), kind);
  }
  std::shared_ptr<State> state_;
};

// A per-call channel: send() works from any thread; messages keep their order.
class Channel {
 public:
  using Sink = std::function<void(std::uint64_t id, std::uint64_t seq, Json value)>;
  Channel() = default;
  Channel(std::uint64_t id, Sink sink) : state_(std::make_shared<State>(id, std::move(sink))) {}

  void send(Json value) const {
    if (!state_) return;
    std::lock_guard lk(state_->mu);  // keeps seq and delivery order together
    state_->sink(state_->id, state_->seq++, std::move(value));
  }
  std::uint64_t id() const { return state_ ? state_->id : 0; }

 private:
  struct State {
    State(std::uint64_t i, Sink s) : id(i), sink(std::move(s)) {}
    std::uint64_t id;
    Sink sink;
    std::mutex mu;
    std::uint64_t seq = 0;
  };
  std::shared_ptr<State> state_;
};

using ChannelFactory = std::function<Channel(std::uint64_t id)>;

}  // namespace qb::desktop
