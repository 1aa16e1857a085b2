#pragma once
// Where the serve loop hands a browser's offer on to the peer-connection side.
//
// For each offer of a poll the serve loop spawns one task running `handle_offer` with:
//   - introduction:   a copy of the current introduction (shares its client and caches);
//   - offer:          the offer's payload as it came, a JSON object whose "sdp" is a non-empty
//                     text (also "candidates" and an optional "id", read by the answering side);
//   - sharing_active: the start's sharing flag (sharing_flag.hpp). It starts true and is only
//                     ever cleared (by the loop's shutdown or by the request proxy), never set
//                     again: a task that finds it false refuses its connection, and a
//                     connection ends with it;
//   - open_peers:     the start's open connections. A task adds its connection under the lock
//                     only while sharing_active is still true, and removes it when it is over.
// handle_offer returns nothing and reports nothing; it must end by itself once sharing_active is
// false or its connection has been closed: the loop's shutdown clears the flag, closes what is in
// open_peers (under the lock, waiting for each close), then waits for every task and rests.

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "direct/introduction.hpp"
#include "direct/sharing_flag.hpp"
#include "runtime/runtime.hpp"

namespace vemo::direct {

// One open connection as the serve loop sees it: something it can close at shutdown.
class OpenPeer {
 public:
  virtual ~OpenPeer() = default;
  // Completes when the connection is closed; reports no error.
  virtual rt::Task<void> close() = 0;
};

struct OpenPeerList {
  rt::AsyncMutex mutex;  // held only to add, remove or drain, never across a request
  std::vector<std::shared_ptr<OpenPeer>> peers;
};

using OpenPeers = std::shared_ptr<OpenPeerList>;

rt::Task<void> handle_offer(Introduction introduction, nlohmann::json offer,
                            SharingFlag sharing_active, OpenPeers open_peers);

}  // namespace vemo::direct
