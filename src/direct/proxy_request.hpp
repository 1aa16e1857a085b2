#pragma once
// The read-only proxy behind the data channel: one task per request a browser sends. It answers
// only an authenticated connection, only while this computer still shares, and only with a GET of
// one of the reading routes on the reading server's own origin; every outcome goes back to the
// browser as one reply (reply_framing.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "direct/request_context.hpp"
#include "runtime/runtime.hpp"

namespace vemo::direct {

// The largest reading-server answer passed on, in the answer's own bytes (a scanned book or a
// large PDF fits); a longer one is answered as unreadable. An answer with a length that is not
// JSON goes on as it comes, at its reader's pace; any other is read whole first
// (stored_answer.hpp).
inline constexpr std::size_t kMaxAnswerBytes = 512u << 20;

// The requests of all connections together that the reading server is answering at once: an
// eighth of the open-files limit as it stands at the first request, 16 to 128 (the reading
// server's own queue of connections). A request waits for one before it asks the reading server
// anything, and gives it back once its answer has come, or once its reply waits for the reader
// under a turn: so remote readers never run the process out of descriptors, and stalled ones
// never hold these.
std::shared_ptr<rt::Semaphore> reading_server_sockets();

// At most 16 run at once per connection (its request permits), and all of them may be at the
// reading server at once. Of their transfers, at most two (kOpenTransfers) have replies waiting for
// the reader to take them: an answer sent on as it comes needs a turn, and one that finds none is
// kept in memory or closed and asked for again at its turn, holding no socket meanwhile. A closed
// semaphore ends the task without a reply. A negative or missing /api/direct answer turns sharing
// off for the whole start. `ticket` is the request's place among the connection's requests
// (connection_requests.hpp).
rt::Task<void> proxy_request(RequestContext context, std::string path, std::uint64_t id,
                             std::optional<ConnectionRequests::Ticket> ticket = std::nullopt);

}  // namespace vemo::direct
