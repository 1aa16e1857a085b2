#include "direct/direct_log.hpp"
#include "direct/offer_seam.hpp"

namespace vemo::direct {

// No peer connection can be made yet, so the browser gets no answer and learns nothing from
// the signalling service for this offer.
rt::Task<void> handle_offer(Introduction, nlohmann::json, SharingFlag, OpenPeers) {
  direct_log("offer: not answered, this build has no peer connections");
  co_return;
}

}  // namespace vemo::direct
