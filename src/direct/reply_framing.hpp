#pragma once
// Replies to the browser on the data channel "vemo-read", and the one way a message leaves.
//
// A reply's text T is the compact JSON {"body":<body as a string>,"status":<status>}. T of at most
// 32,000 bytes goes out whole as {"body":T,"id":<id>}; a longer T is cut into pieces of at most
// 32,000 bytes that end on UTF-8 character boundaries, each sent as
// {"data":<piece>,"id":<id>,"of":<n>,"part":<k>}. When a frame cannot be sent, the failure frame
// {"error":"send_failed","id":<id>} is tried once and the rest is dropped.
//
// T and its frames are made one at a time from the body while the reply is sent, so a large
// reply is never held more than once (as its body).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "direct/reply_body.hpp"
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

// The frames of one reply, in sending order, each made when it is asked for. The body must
// outlive it.
class ReplyFrames {
 public:
  ReplyFrames(const ReplyBody& body, std::uint64_t id, std::uint16_t status);
  ~ReplyFrames();

  std::size_t count() const { return count_; }
  // The next frame; nothing after the last.
  std::optional<std::string> next();

  class Pieces;

 private:
  std::unique_ptr<Pieces> pieces_;  // none for a whole frame
  std::optional<std::string> whole_;
  std::string id_text_;
  std::size_t count_ = 0;
  std::size_t made_ = 0;
};

// Every frame of a reply with this body text at once (a body that is not UTF-8 has U+FFFD in
// place of each ill-formed sequence).
std::vector<std::string> reply_frames(std::string_view body, std::uint64_t id,
                                      std::uint16_t status);
std::string failure_frame(std::uint64_t id);

// Sends one text message on the connection's current channel. False when there is no channel
// (no line) or the stack refuses it ("send: refused ({} bytes): {}" is logged).
rt::Task<bool> send_text_checked(const ReplyLink& link, std::string text);

// Sends one reply under the connection's send lock, so two replies' frames never interleave.
rt::Task<void> send_reply(const ReplyLink& link, ReplyBody body, std::uint64_t id,
                          std::uint16_t status);

}  // namespace vemo::direct
