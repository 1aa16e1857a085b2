#include "direct/request_context.hpp"

#include "direct/direct_log.hpp"

namespace vemo::direct {

ReplyLink RequestContext::reply_link() const {
  return ReplyLink{channel_slot, send_lock, &direct_log};
}

}  // namespace vemo::direct
