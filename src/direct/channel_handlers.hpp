#pragma once
// The two handlers the browser's "vemo-read" channel carries: its messages (a hello checks the
// browser's account, a request starts one proxied read) and its close.

#include <memory>
#include <optional>
#include <string>

#include "direct/introduction.hpp"
#include "direct/request_context.hpp"
#include "direct/text_channel.hpp"
#include "runtime/runtime.hpp"

namespace vemo::direct {

// One message, text or binary alike. A hello is answered (without the send lock) before this
// returns, so a request right behind it sees its outcome; a request only starts its task, or,
// while too many of the connection's requests wait for a permit (request_context.hpp), is
// answered busy: status 503 with {"error":"busy"}, one whole frame sent like a hello reply. A
// request that comes after its connection ended gets nothing.
// `mac_id` is this computer's account id, absent when it could not be resolved: then every hello
// is refused.
rt::Task<void> on_channel_message(RequestContext context, Introduction introduction,
                                  std::optional<std::string> mac_id, std::string payload);

// Marks the channel closed, ends the connection's requests, and forgets the channel in the slot,
// closing it: a later channel adopted before this close ends with the connection. `authenticated`
// stays as it is.
rt::Task<void> on_channel_close(std::weak_ptr<ChannelSlot> channel_slot, SharedFlag channel_open,
                                std::shared_ptr<ConnectionRequests> requests);

}  // namespace vemo::direct
