#pragma once
// The read-only proxy behind the data channel: one task per request a browser sends. It answers
// only an authenticated connection, only while this computer still shares, and only with a GET of
// one of the reading routes on the reading server's own origin; every outcome goes back to the
// browser as one reply (reply_framing.hpp).

#include <cstdint>
#include <optional>
#include <string>

#include "direct/request_context.hpp"
#include "runtime/runtime.hpp"

namespace vemo::direct {

// The largest reading-server answer passed on, in the answer's own bytes (a scanned book or a
// large PDF fits); a longer one is answered as unreadable. An answer with a length that is not JSON
// goes on as it comes, at its reader's pace; any other is read whole first (stored_answer.hpp).
inline constexpr std::size_t kMaxAnswerBytes = 512u << 20;

// At most 16 run at once per connection (its request permits), and of those at most two have a
// transfer from the reading server open (kOpenTransfers): the others wait for their turn before
// they ask the reading server anything. A closed semaphore ends the task without a reply. A
// negative or missing /api/direct answer turns sharing off for the whole start. `ticket` is the
// request's place among the connection's requests (connection_requests.hpp).
rt::Task<void> proxy_request(RequestContext context, std::string path, std::uint64_t id,
                             std::optional<ConnectionRequests::Ticket> ticket = std::nullopt);

}  // namespace vemo::direct
