/*
 * Carries one browser offer through its whole life. The offer is dropped unless it has a non-empty
 * "sdp" string. A peer connection is created with log hooks for dropped and oversized messages,
 * and it is registered in the shared open-peers list only if sharing is still on. The code then
 * builds the request context, resolves this computer's account id and attaches the data-channel
 * and candidate handlers. It awaits answer_offer until the connection is done, then tears down in
 * a fixed order: end requests, clear the open flag, release the channel, close the peer, and
 * remove its entry from the list.
 */
#include "direct/handle_offer.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "direct/account_sub.hpp"
#include "direct/answer_offer.hpp"
#include "direct/direct_log.hpp"
#include "direct/peer_callbacks.hpp"
#include "direct/reader_identity.hpp"
#include "direct/request_context.hpp"

namespace vemo::direct {
namespace {

using webrtc::PeerConnection;

// A connection as the serve loop's shutdown sees it.
class OpenConnection final : public OpenPeer {
 public:
  // The entry holds a strong reference, so the open-peers list keeps the connection alive until
  // this offer erases its entry.
  explicit OpenConnection(std::shared_ptr<PeerConnection> peer) : peer_(std::move(peer)) {}
  rt::Task<void> close() override { return peer_->close(); }

 private:
  std::shared_ptr<PeerConnection> peer_;
};

// This computer's account id, resolved once per introduction when the token resolves.
rt::Task<std::optional<std::string>> mac_account_id(const Introduction& introduction) {
  {
    // The cache is checked and the lock released before resolving, so the lock is never held
    // across the account-server request.
    auto guard = co_await introduction.account_id->mutex.lock();
    if (introduction.account_id->value) co_return introduction.account_id->value;
  }
  rt::Task<std::optional<std::string>> resolving = account_sub(introduction, introduction.token);
  std::optional<std::string> id = co_await std::move(resolving);
  // Only a resolved id is cached; a failure leaves the slot empty, so the next offer on this
  // introduction asks again.
  if (id) {
    auto guard = co_await introduction.account_id->mutex.lock();
    introduction.account_id->value = id;
  }
  co_return id;
}

// The browser's channel comes once the connection is up, so its reader is known by then, before
// any request of the connection can keep anything.
rt::Task<void> adopt_channel(std::weak_ptr<PeerConnection> peer,
                             std::shared_ptr<webrtc::DataChannel> channel, RequestContext context,
                             Introduction introduction, std::optional<std::string> mac_id,
                             std::shared_ptr<ChannelSlot> channel_slot, SharedFlag channel_open) {
  std::optional<std::string> address;
  // If the connection is already gone, the address stays empty and reader_key gets nullopt.
  if (const std::shared_ptr<PeerConnection> connection = peer.lock()) {
    rt::Task<std::optional<std::string>> asking = connection->remote_address();
    address = co_await std::move(asking);
  }
  // Joining before the channel is adopted makes disk room taken by the channel's kept answers
  // count toward this reader's share from the first request.
  context.answer_room->join_reader(reader_key(address));
  rt::Task<void> adopting =
      on_data_channel(std::move(channel), std::move(context), std::move(introduction),
                      std::move(mac_id), std::move(channel_slot), std::move(channel_open));
  co_await std::move(adopting);
}

// The callbacks are built outside coroutines: GCC 12 mishandles lambdas in a coroutine that
// capture its parameters. The handler holds the connection weakly: the connection holds it.
PeerConnection::DataChannelHandler data_channel_handler(std::weak_ptr<PeerConnection> peer,
                                                        RequestContext context,
                                                        Introduction introduction,
                                                        std::optional<std::string> mac_id,
                                                        std::shared_ptr<ChannelSlot> channel_slot,
                                                        SharedFlag channel_open) {
  return
      [peer = std::move(peer), context = std::move(context), introduction = std::move(introduction),
       mac_id = std::move(mac_id), channel_slot = std::move(channel_slot),
       channel_open = std::move(channel_open)](std::shared_ptr<webrtc::DataChannel> channel) {
        // The captures are copied into each call rather than moved out, so the handler keeps them
        // intact.
        return adopt_channel(peer, std::move(channel), context, introduction, mac_id, channel_slot,
                             channel_open);
      };
}

void log_dropped_messages(std::size_t dropped) {
  direct_log(subst("channel: {} messages dropped, too many were waiting", dropped));
}

void log_message_too_large() {
  direct_log("channel: closed, a message was larger than the 65536 bytes it takes");
}

PeerConnection::CandidateHandler candidate_handler(std::shared_ptr<CandidateList> candidates) {
  return [candidates = std::move(candidates)](std::optional<webrtc::LocalCandidate> candidate) {
    // The list is the same one given to answer_offer, so the candidates gathered here reach the
    // answer.
    return on_ice_candidate(std::move(candidate), candidates);
  };
}

}  // namespace

webrtc::PeerConfig shipped_peer_config() {
  return {.stun_urls = {"stun:stun.l.google.com:19302", "stun:stun1.l.google.com:19302"}};
}

rt::Task<void> handle_offer(Introduction introduction, nlohmann::json offer,
                            SharingFlag sharing_active, OpenPeers open_peers) {
  return handle_offer(std::move(introduction), std::move(offer), std::move(sharing_active),
                      std::move(open_peers), shipped_peer_config());
}

rt::Task<void> handle_offer(Introduction introduction, nlohmann::json offer,
                            SharingFlag sharing_active, OpenPeers open_peers,
                            webrtc::PeerConfig config) {
  // A non-object offer goes straight to end(), so find runs only on objects. Offers such as
  // {"sdp":""} or {"sdp":5} end before any peer is created.
  const auto sdp = offer.is_object() ? offer.find("sdp") : offer.end();
  if (sdp == offer.end() || !sdp->is_string() || sdp->get_ref<const std::string&>().empty())
    co_return;

  // A data-channel-only connection needs no codecs and no media feedback, so the peer is all
  // there is to build.
  config.on_messages_dropped = log_dropped_messages;
  config.on_message_too_large = log_message_too_large;
  rt::Task<Result<std::shared_ptr<PeerConnection>>> creating =
      PeerConnection::create(std::move(config));
  Result<std::shared_ptr<PeerConnection>> created = co_await std::move(creating);
  // A failed creation ends the offer silently, with no log line.
  if (!created) co_return;
  const std::shared_ptr<PeerConnection> peer = std::move(*created);
  const auto entry = std::make_shared<OpenConnection>(peer);

  bool accepted = false;
  {
    // The flag is read under the lock that guards the list, so a connection is registered only
    // while sharing is on. One that arrives after sharing ends is closed unanswered.
    auto guard = co_await open_peers->mutex.lock();
    if (sharing_active->load()) {
      open_peers->peers.push_back(entry);
      accepted = true;
    }
  }
  if (!accepted) {
    // A refused peer was never in the list, so closing it is all there is to undo.
    co_await peer->close();
    co_return;
  }

  auto channel_slot = std::make_shared<ChannelSlot>();
  // Both flags start false; the channel handlers and answer_offer get the shared pointers.
  auto authenticated = std::make_shared<std::atomic<bool>>(false);
  auto channel_open = std::make_shared<std::atomic<bool>>(false);
  auto local_candidates = std::make_shared<CandidateList>();
  RequestContext context{
      .reader_url = introduction.reader_url,
      .reader_token = introduction.reader_token,
      .device = introduction.device,
      .client = introduction.client,
      .channel_slot = channel_slot,
      .authenticated = authenticated,
      .sharing_active = sharing_active,
  };

  // The requests end the moment sharing does; the watch below tears the rest down.
  const Sharing::Watch sharing_watch = end_requests_with_sharing(*sharing_active, context.requests);

  rt::Task<std::optional<std::string>> identifying = mac_account_id(introduction);
  // This is resolved once, before the handlers are attached, so every channel of this connection
  // gets the same id. It is nullopt when the token does not resolve.
  const std::optional<std::string> mac_id = co_await std::move(identifying);

  peer->on_data_channel(
      data_channel_handler(peer, context, introduction, mac_id, channel_slot, channel_open));
  peer->on_ice_candidate(candidate_handler(local_candidates));

  // This returns only when the connection is over; everything below is teardown.
  rt::Task<void> answering =
      answer_offer(introduction, peer, offer, channel_open, sharing_active, local_candidates);
  co_await std::move(answering);

  // Requests end first, so nothing still running uses the channel that is released next.
  end_connection_requests(*context.requests);
  channel_open->store(false);
  {
    // Declared before the guard, so the channel's last reference is dropped after the slot's lock
    // is released, not while it is held.
    std::shared_ptr<TextChannel> released;
    auto guard = co_await channel_slot->mutex.lock();
    released = std::move(channel_slot->channel);
  }
  co_await peer->close();
  {
    auto guard = co_await open_peers->mutex.lock();
    // Matching by pointer identity removes only this offer's entry.
    std::erase_if(open_peers->peers,
                  [&](const std::shared_ptr<OpenPeer>& open) { return open == entry; });
  }
}

}  // namespace vemo::direct
