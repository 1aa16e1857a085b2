#pragma once
// The per-connection record that the data channel's handlers and every request task carry.
// Copies copy the three texts and share everything else.

#include <atomic>
#include <memory>
#include <string>

#include "base/waiting_limit.hpp"
#include "direct/offer_seam.hpp"
#include "direct/reply_budget.hpp"
#include "direct/reply_framing.hpp"
#include "direct/text_channel.hpp"
#include "runtime/http_client.hpp"
#include "runtime/runtime.hpp"

namespace vemo::direct {

inline constexpr std::size_t kRequestPermits = 16;
// What one connection may have waiting for a permit, in requests and in the bytes of their paths;
// past it, requests are dropped until none waits. With the permits that makes 80 in flight, where
// a reader that behaves keeps a few dozen.
inline constexpr WaitingLimit::Bounds kWaitingRequests{.items = 64, .bytes = 1 << 20};

// The connection's bound on requests waiting for a permit; each run of drops is one direct.log
// line.
std::shared_ptr<WaitingLimit> waiting_requests_limit();

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

struct RequestContext {
  std::string reader_url;
  std::string reader_token;
  std::string device;
  rt::HttpClient client;
  std::weak_ptr<ChannelSlot> channel_slot;  // gone once the connection is over
  std::shared_ptr<rt::Semaphore> send_lock = std::make_shared<rt::Semaphore>(1);
  std::shared_ptr<rt::Semaphore> request_permits = std::make_shared<rt::Semaphore>(kRequestPermits);
  std::shared_ptr<WaitingLimit> waiting_requests = waiting_requests_limit();
  SharedFlag authenticated;
  SharingFlag sharing_active;
  // Room for the answers held while their replies go out, shared by every connection.
  std::shared_ptr<ReplyBudget> reply_budget = application_reply_budget();

  // What sending a reply needs of the connection; lines go to direct.log.
  ReplyLink reply_link() const;
};

}  // namespace vemo::direct
