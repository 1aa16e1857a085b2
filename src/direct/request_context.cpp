/*
 * Sets up a connection's request bookkeeping and ties it to the sharing. connection_requests makes
 * the counter that logs busy refusals. end_requests_with_sharing arranges for
 * end_connection_requests to run when sharing ends. reply_link hands the context's channel slot
 * and send lock to the reply sender.
 */
#include "direct/request_context.hpp"

#include "base/text.hpp"
#include "direct/direct_log.hpp"

namespace vemo::direct {

std::shared_ptr<ConnectionRequests> connection_requests() {
  return ConnectionRequests::make(kWaitingRequests, [](std::size_t refused) {
    direct_log(subst("requests: {} answered busy, too many were waiting for a permit", refused));
  });
}

void end_connection_requests(ConnectionRequests& requests) {
  const std::optional<ConnectionRequests::Ended> ended = requests.end();
  // Logs only when this end actually cut something off; with nothing waiting or running, no line
  // is written.
  if (ended && ended->waiting + ended->running > 0) {
    direct_log(subst("requests: {} waiting dropped and {} running cancelled, the connection ended",
                     ended->waiting, ended->running));
  }
}

Sharing::Watch end_requests_with_sharing(Sharing& sharing,
                                         std::shared_ptr<ConnectionRequests> requests) {
  return sharing.on_end([requests = std::move(requests)] { end_connection_requests(*requests); });
}

ReplyLink RequestContext::reply_link() const {
  return ReplyLink{channel_slot, send_lock, &direct_log};
}

}  // namespace vemo::direct
