#pragma once
// Replies to the browser on the data channel "vemo-read", and the one way a message leaves.
//
// A reply's text T is the compact JSON {"body":<body as a string>,"status":<status>}. T of at most
// 32,000 bytes goes out whole as {"body":T,"id":<id>}; a longer T is cut into pieces of at most
// 32,000 bytes that end on UTF-8 character boundaries, each sent as
// {"data":<piece>,"id":<id>,"of":<n>,"part":<k>}. When a frame cannot be sent, the failure frame
// {"error":"send_failed","id":<id>} is tried once and the rest is dropped.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "direct/text_channel.hpp"
#include "runtime/runtime.hpp"

namespace vemo::direct {

inline constexpr std::size_t kReplyPieceBytes = 32000;

// What a reply needs of its connection.
struct ReplyLink {
  std::weak_ptr<ChannelSlot> channel_slot;       // gone once the connection is over
  std::shared_ptr<rt::Semaphore> send_lock;      // one permit, held for the whole of one reply
  void (*log)(std::string_view line) = nullptr;  // direct.log in the application
};

// The frames of one reply, in sending order. A body that is not UTF-8 has U+FFFD in place of
// each ill-formed sequence.
std::vector<std::string> reply_frames(std::string_view body, std::uint64_t id,
                                      std::uint16_t status);
std::string failure_frame(std::uint64_t id);

// Sends one text message on the connection's current channel. False when there is no channel
// (no line) or the stack refuses it ("send: refused ({} bytes): {}" is logged).
rt::Task<bool> send_text_checked(const ReplyLink& link, std::string text);

// Sends one reply under the connection's send lock, so two replies' frames never interleave.
rt::Task<void> send_reply(const ReplyLink& link, std::string body, std::uint64_t id,
                          std::uint16_t status);

}  // namespace vemo::direct
