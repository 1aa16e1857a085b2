#include "direct/reply_framing.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace vemo::direct {
namespace {

// A JSON string as the wire writes it: only '"', '\' and U+0000..U+001F escaped (\b \t \n \f \r,
// else \u00xx in lower-case hex), everything else as its own UTF-8 bytes.
std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::vector<std::string> reply_frames(std::string_view body, std::uint64_t id,
                                      std::uint16_t status) {
  const std::string id_text = std::to_string(id);
  const std::string reply =
      "{\"body\":" + json_string(body) + ",\"status\":" + std::to_string(status) + "}";
  if (reply.size() <= kReplyPieceBytes) return {"{\"body\":" + reply + ",\"id\":" + id_text + "}"};

  // Every piece ends on a character boundary, so each is valid UTF-8 on its own.
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0; start < reply.size();) {
    std::size_t end = std::min(start + kReplyPieceBytes, reply.size());
    while (end < reply.size() && is_continuation_byte(reply[end]))
      --end;
    pieces.push_back(std::string_view(reply).substr(start, end - start));
    start = end;
  }
  const std::string of_text = std::to_string(pieces.size());
  std::vector<std::string> frames;
  frames.reserve(pieces.size());
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    frames.push_back("{\"data\":" + json_string(pieces[k]) + ",\"id\":" + id_text +
                     ",\"of\":" + of_text + ",\"part\":" + std::to_string(k + 1) + "}");
  }
  return frames;
}

std::string failure_frame(std::uint64_t id) {
  return "{\"error\":\"send_failed\",\"id\":" + std::to_string(id) + "}";
}

rt::Task<bool> send_text_checked(const ReplyLink& link, std::string text) {
  const std::shared_ptr<ChannelSlot> slot = link.channel_slot.lock();
  if (!slot) co_return false;
  std::shared_ptr<TextChannel> channel;
  {
    auto guard = co_await slot->mutex.lock();
    channel = slot->channel;
  }
  if (!channel) co_return false;
  const std::size_t length = text.size();
  rt::Task<Result<void>> sending = channel->send_text(std::move(text));
  const Result<void> sent = co_await std::move(sending);
  if (!sent) {
    if (link.log) link.log(subst("send: refused ({} bytes): {}", length, sent.error()));
    co_return false;
  }
  co_return true;
}

rt::Task<void> send_reply(const ReplyLink& link, std::string body, std::uint64_t id,
                          std::uint16_t status) {
  const std::optional<rt::Semaphore::Permit> permit = co_await link.send_lock->acquire();
  if (!permit) co_return;
  std::vector<std::string> frames = reply_frames(body, id, status);
  body = {};
  // Each send is made a named task first: GCC 12 can destroy a temporary argument inside a
  // co_await expression twice.
  for (std::string& frame : frames) {
    rt::Task<bool> sending = send_text_checked(link, std::move(frame));
    if (!co_await std::move(sending)) {
      rt::Task<bool> failure = send_text_checked(link, failure_frame(id));
      co_await std::move(failure);
      co_return;
    }
  }
}

}  // namespace vemo::direct
