#include "direct/request_context.hpp"

#include "base/text.hpp"
#include "direct/direct_log.hpp"

namespace vemo::direct {

std::shared_ptr<WaitingLimit> waiting_requests_limit() {
  return WaitingLimit::make(kWaitingRequests, [](std::size_t dropped) {
    direct_log(subst("requests: {} dropped, too many were waiting for a permit", dropped));
  });
}

ReplyLink RequestContext::reply_link() const {
  return ReplyLink{channel_slot, send_lock, &direct_log};
}

}  // namespace vemo::direct
