#pragma once
// What a browser's peer connection reports to this side: its data channel and our gathered
// candidates.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "direct/introduction.hpp"
#include "direct/request_context.hpp"
#include "direct/webrtc/peer_connection.hpp"

namespace vemo::direct {

inline constexpr std::string_view kChannelLabel = "vemo-read";

// The local candidates gathered so far, as the answer carries them; the lock is held only to
// append or to read, never across a pause.
struct CandidateList {
  rt::AsyncMutex mutex;
  std::vector<nlohmann::json> candidates;
};

// Adopts a channel labelled exactly "vemo-read" (a later one replaces an earlier one in the
// slot) and gives it its message and close handlers; any other channel is left alone. A
// "vemo-read" channel that comes after the connection ended (its channel closed, its sharing
// ended) is closed at once: the connection has nothing left to answer it with, and a browser
// that wants to read again makes a new offer.
rt::Task<void> on_data_channel(std::shared_ptr<webrtc::DataChannel> channel, RequestContext context,
                               Introduction introduction, std::optional<std::string> mac_id,
                               std::shared_ptr<ChannelSlot> channel_slot, SharedFlag channel_open);

// Appends each gathered candidate; the end of gathering adds nothing.
rt::Task<void> on_ice_candidate(std::optional<webrtc::LocalCandidate> candidate,
                                std::shared_ptr<CandidateList> local_candidates);

}  // namespace vemo::direct
