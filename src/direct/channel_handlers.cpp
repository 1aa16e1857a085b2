#include "direct/channel_handlers.hpp"

#include <functional>
#include <utility>
#include <variant>

#include "direct/account_sub.hpp"
#include "direct/channel_message.hpp"
#include "direct/direct_log.hpp"
#include "direct/proxy_request.hpp"
#include "direct/read_reply_body.hpp"

namespace vemo::direct {
namespace {

// Built outside the coroutine: GCC 12 mishandles lambdas in a coroutine that capture its
// parameters.
std::function<rt::Task<void>(ConnectionRequests::Ticket)> request_task(RequestContext context,
                                                                       std::string path,
                                                                       std::uint64_t id) {
  return [context = std::move(context), path = std::move(path),
          id](ConnectionRequests::Ticket ticket) {
    return proxy_request(context, path, id, std::move(ticket));
  };
}

rt::Task<void> answer_hello(const RequestContext& context, const Introduction& introduction,
                            const std::optional<std::string>& mac_id, std::string token) {
  rt::Task<std::optional<std::string>> resolving = account_sub(introduction, std::move(token));
  const std::optional<std::string> browser_id = co_await std::move(resolving);
  const bool same_account = mac_id && browser_id && *mac_id == *browser_id;
  context.authenticated->exchange(same_account);
  std::string_view reply = kHelloAccepted;
  if (same_account) {
    direct_log("hello: this account");
  } else {
    direct_log(hello_refused_line(browser_id, mac_id));
    reply = kHelloRefused;
  }
  const ReplyLink link = context.reply_link();
  rt::Task<bool> sending = send_text_checked(link, std::string(reply));
  co_await std::move(sending);
}

}  // namespace

rt::Task<void> on_channel_message(RequestContext context, Introduction introduction,
                                  std::optional<std::string> mac_id, std::string payload) {
  ChannelMessage message = read_channel_message(payload);
  if (auto* hello = std::get_if<HelloMessage>(&message)) {
    rt::Task<void> answering = answer_hello(context, introduction, mac_id, std::move(hello->token));
    co_await std::move(answering);
  } else if (auto* request = std::get_if<ReadRequest>(&message)) {
    const std::uint64_t id = request->id;
    const std::size_t path_bytes = request->path.size();
    const std::shared_ptr<ConnectionRequests> requests = context.requests;
    const ConnectionRequests::Started started =
        requests->start(path_bytes, request_task(context, std::move(request->path), id));
    // A request refused here is answered with one whole frame, sent at once like a hello reply:
    // the send lock may be held for a long reply. Awaited, so a reader that floods its connection
    // waits for its own answers.
    std::string_view refused;
    if (started == ConnectionRequests::Started::kBusy) refused = kBusyBody;
    // Sharing ended the connection's requests; until the connection itself closes, a later
    // request is still told why nothing is read (a closed channel takes nothing).
    if (started == ConnectionRequests::Started::kEnded && !context.sharing_active->load())
      refused = kSharingOffBody;
    if (!refused.empty()) {
      const ReplyLink link = context.reply_link();
      rt::Task<bool> sending = send_text_checked(link, reply_frames(refused, id, 503).front());
      co_await std::move(sending);
    }
  }
}

rt::Task<void> on_channel_close(std::weak_ptr<ChannelSlot> channel_slot, SharedFlag channel_open,
                                std::shared_ptr<ConnectionRequests> requests) {
  channel_open->store(false);
  // Nothing of the connection can be answered any more. Ended before the slot is taken, so a
  // later channel is either refused on arrival or found here (peer_callbacks.cpp).
  end_connection_requests(*requests);
  const std::shared_ptr<ChannelSlot> slot = channel_slot.lock();
  if (!slot) co_return;
  std::shared_ptr<TextChannel> released;
  {
    auto guard = co_await slot->mutex.lock();
    released = std::move(slot->channel);
  }
  // The slot may hold a later channel of the connection, which could answer nothing now.
  if (!released) co_return;
  rt::Task<void> closing = released->close();
  co_await std::move(closing);
}

}  // namespace vemo::direct
