#pragma once
// The per-connection record that the data channel's handlers and every request task carry.
// Copies copy the three texts and share everything else.

#include <atomic>
#include <memory>
#include <string>

#include "direct/connection_requests.hpp"
#include "direct/offer_seam.hpp"
#include "direct/reply_framing.hpp"
#include "direct/stored_answer.hpp"
#include "direct/text_channel.hpp"
#include "runtime/http_client.hpp"
#include "runtime/runtime.hpp"

namespace vemo::direct {

inline constexpr std::size_t kRequestPermits = 16;
// The transfers one connection has open whose replies wait for its reader to take them: the one
// whose reply is being sent and the next, coming meanwhile. With at most two files for what it
// keeps (kept_room.hpp), a reader that stops taking its replies holds four descriptors at most,
// however many requests it sends and however their answers are made.
inline constexpr std::size_t kOpenTransfers = 2;
// What one connection may have waiting for a permit, in requests and in the bytes of their paths;
// a request past it is answered busy at once. A reading page asks for a few hundred covers or
// positions at a time.
inline constexpr WaitingLimit::Bounds kWaitingRequests{.items = 1024, .bytes = 1 << 20};

// The requests of a new connection; each run of busy answers is one direct.log line.
std::shared_ptr<ConnectionRequests> connection_requests();
// Ends the connection's requests; the first time, when it ended any, one direct.log line with
// how many waited and how many ran.
void end_connection_requests(ConnectionRequests& requests);
// Ends `requests` like end_connection_requests the moment `sharing` ends, while the watch is kept.
[[nodiscard]] Sharing::Watch end_requests_with_sharing(
    Sharing& sharing, std::shared_ptr<ConnectionRequests> requests);

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// How many of a connection's transfers have replies waiting for its reader: now, and the most at
// once over the connection's life.
struct ReaderWaits {
  std::atomic<std::size_t> now{0};
  std::atomic<std::size_t> most{0};
};

struct RequestContext {
  std::string reader_url;
  std::string reader_token;
  std::string device;
  rt::HttpClient client;
  std::weak_ptr<ChannelSlot> channel_slot;  // gone once the connection is over
  std::shared_ptr<rt::Semaphore> send_lock = std::make_shared<rt::Semaphore>(1);
  std::shared_ptr<rt::Semaphore> request_permits = std::make_shared<rt::Semaphore>(kRequestPermits);
  std::shared_ptr<rt::Semaphore> transfer_turns = std::make_shared<rt::Semaphore>(kOpenTransfers);
  std::shared_ptr<ReaderWaits> reader_waits = std::make_shared<ReaderWaits>();
  std::shared_ptr<ConnectionRequests> requests = connection_requests();
  SharedFlag authenticated;
  SharingFlag sharing_active;
  // The connection's room for the answers it keeps whole until their replies go out.
  std::shared_ptr<KeptRoom> answer_room = kept_answer_room();

  // What sending a reply needs of the connection; lines go to direct.log.
  ReplyLink reply_link() const;
};

}  // namespace vemo::direct
