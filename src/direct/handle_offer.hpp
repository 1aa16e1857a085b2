#pragma once
// One browser offer from start to end: a peer connection of its own, registered in the start's
// open connections, answered and watched (answer_offer.hpp), then torn down. See offer_seam.hpp
// for what the serve loop hands over.

#include "direct/offer_seam.hpp"
#include "direct/webrtc/peer_connection.hpp"

namespace vemo::direct {

// The shipped configuration: one public STUN service's first and second server. The stack
// queries only the first.
webrtc::PeerConfig shipped_peer_config();

// handle_offer with another peer configuration (tests: loopback and no STUN).
rt::Task<void> handle_offer(Introduction introduction, nlohmann::json offer,
                            SharingFlag sharing_active, OpenPeers open_peers,
                            webrtc::PeerConfig config);

}  // namespace vemo::direct
