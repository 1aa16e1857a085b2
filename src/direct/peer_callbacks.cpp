#include "direct/peer_callbacks.hpp"

#include <utility>

#include "direct/channel_handlers.hpp"
#include "direct/offer_answer.hpp"
#include "direct/webrtc_text_channel.hpp"

namespace vemo::direct {
namespace {

// Handlers are built outside coroutines: GCC 12 mishandles lambdas in a coroutine that capture
// its parameters. Every call works on fresh copies, so the stack may call them any number of
// times.
webrtc::DataChannel::MessageHandler message_handler(RequestContext context,
                                                    Introduction introduction,
                                                    std::optional<std::string> mac_id) {
  return [context = std::move(context), introduction = std::move(introduction),
          mac_id = std::move(mac_id)](std::string payload) {
    return on_channel_message(context, introduction, mac_id, std::move(payload));
  };
}

webrtc::DataChannel::CloseHandler close_handler(std::weak_ptr<ChannelSlot> channel_slot,
                                                SharedFlag channel_open,
                                                std::shared_ptr<ConnectionRequests> requests) {
  return [channel_slot = std::move(channel_slot), channel_open = std::move(channel_open),
          requests = std::move(requests)]() {
    return on_channel_close(channel_slot, channel_open, requests);
  };
}

}  // namespace

rt::Task<void> on_data_channel(std::shared_ptr<webrtc::DataChannel> channel, RequestContext context,
                               Introduction introduction, std::optional<std::string> mac_id,
                               std::shared_ptr<ChannelSlot> channel_slot, SharedFlag channel_open) {
  if (channel->label() != kChannelLabel) co_return;
  std::shared_ptr<ConnectionRequests> requests = context.requests;
  bool refused = false;
  {
    std::shared_ptr<TextChannel> replaced;
    auto guard = co_await channel_slot->mutex.lock();
    // Looked at under the slot's lock: a close that ends the connection takes the slot after
    // ending its requests (channel_handlers.cpp), so a channel is refused here or closed there.
    refused = requests->has_ended();
    if (!refused)
      replaced = std::exchange(channel_slot->channel, std::make_shared<WebRtcTextChannel>(channel));
  }
  if (refused) {
    rt::Task<void> closing = channel->close();
    co_await std::move(closing);
    co_return;
  }
  channel_open->store(true);
  channel->set_handlers(
      message_handler(std::move(context), std::move(introduction), std::move(mac_id)),
      close_handler(channel_slot, std::move(channel_open), std::move(requests)));
}

rt::Task<void> on_ice_candidate(std::optional<webrtc::LocalCandidate> candidate,
                                std::shared_ptr<CandidateList> local_candidates) {
  if (!candidate) co_return;
  nlohmann::json described = ice_candidate_json(*candidate);
  auto guard = co_await local_candidates->mutex.lock();
  local_candidates->candidates.push_back(std::move(described));
}

}  // namespace vemo::direct
