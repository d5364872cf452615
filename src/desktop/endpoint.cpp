/*
 * Turns a text posted by the page into a routed command, after the origin check and decoding under
 * the key; answers and channel messages return through the outbox.
 */
#include "desktop/endpoint.hpp"

namespace qb::desktop {

void BridgeEndpoint::on_message(std::string_view text, std::string_view page_url) {
  // Only the page's own origin may call: a view that navigated elsewhere is not ours.
  if (!is_own_origin(page_url, spec_.core->context.origin())) return;
  auto call = decode_call(text, key_);
  if (!call) return;

  CommandMessage msg;
  msg.name = std::move(call->cmd);
  msg.payload = std::move(call->payload);
  msg.window = "main";
  msg.duplicate_key = std::move(call->duplicate_key);
  // Copied out because the callbacks may run after call is gone; they also hold this, so the
  // endpoint must outlive them.
  const std::string load = call->load;
  const std::uint64_t id = call->id;
  msg.responder =
      Responder([this, load, id](bool ok, Json v) { outbox_.answer(load, id, ok, std::move(v)); });
  msg.channels = [this, load](std::uint64_t ch) {
    return Channel(ch, [this, load](std::uint64_t c, std::uint64_t seq, Json v) {
      outbox_.channel(load, c, seq, std::move(v));
    });
  };
  route_call(spec_, msg);
}

}  // namespace qb::desktop
