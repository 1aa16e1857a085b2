#include "direct/channel_handlers.hpp"

#include <utility>
#include <variant>

#include "direct/account_sub.hpp"
#include "direct/channel_message.hpp"
#include "direct/direct_log.hpp"
#include "direct/proxy_request.hpp"

namespace vemo::direct {
namespace {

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
    // Room among those waiting for a permit is taken here, before the task exists, so a flood
    // cannot outrun the count.
    std::optional<WaitingLimit::Claim> waiting =
        context.waiting_requests->claim(request->path.size());
    if (!waiting) co_return;
    rt::spawn(proxy_request(std::move(context), std::move(request->path), request->id,
                            std::move(waiting)));
  }
}

rt::Task<void> on_channel_close(std::weak_ptr<ChannelSlot> channel_slot, SharedFlag channel_open) {
  channel_open->store(false);
  if (const std::shared_ptr<ChannelSlot> slot = channel_slot.lock()) {
    std::shared_ptr<TextChannel> released;
    auto guard = co_await slot->mutex.lock();
    released = std::move(slot->channel);
  }
}

}  // namespace vemo::direct
