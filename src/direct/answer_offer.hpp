#pragma once
// The body of one remote-reading connection once its peer connection exists: apply the browser's
// offer, answer it once through the signalling service, then watch the connection until it
// should end. Closes nothing itself; the caller tears the connection down after it returns.

#include <memory>

#include <nlohmann/json.hpp>

#include "direct/introduction.hpp"
#include "direct/peer_callbacks.hpp"
#include "direct/request_context.hpp"
#include "direct/webrtc/peer_connection.hpp"

namespace vemo::direct {

// Returns when the offer cannot be applied, the answer cannot be made or sent, the channel does
// not open within 25 s of the answer, or — once it is open — it closes, the connection fails or
// closes, sharing ends or the reading server stops saying this computer is readable. Writes only
// "answer: {} candidate(s)".
rt::Task<void> answer_offer(const Introduction& introduction,
                            std::shared_ptr<webrtc::PeerConnection> peer,
                            const nlohmann::json& offer, SharedFlag channel_open,
                            SharingFlag sharing_active,
                            std::shared_ptr<CandidateList> local_candidates);

}  // namespace vemo::direct
