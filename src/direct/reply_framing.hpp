#pragma once
// Replies to the browser on the data channel "vemo-read", and the one way a message leaves.
//
// A reply's text T (reply_text.hpp) of at most 32,000 bytes goes out whole as {"body":T,"id":<id>};
// a longer T is cut into pieces, each sent as {"data":<piece>,"id":<id>,"of":<n>,"part":<k>}.
// When a frame cannot be sent, or the body's bytes break off, the failure frame
// {"error":"send_failed","id":<id>} is tried once and the rest is dropped.
//
// Each piece goes out as soon as it is made from the body's bytes, so a reply holds a piece or
// so of its text at a time, and its bytes are asked for only as fast as the channel takes them.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "direct/reply_text.hpp"
#include "direct/text_channel.hpp"
#include "runtime/runtime.hpp"

namespace vemo::direct {

// What a reply needs of its connection.
struct ReplyLink {
  std::weak_ptr<ChannelSlot> channel_slot;       // gone once the connection is over
  std::shared_ptr<rt::Semaphore> send_lock;      // one permit, held for the whole of one reply
  void (*log)(std::string_view line) = nullptr;  // direct.log in the application
};

// A reply body's bytes in order, a run at a time: empty once they have all come, an error when
// they broke off.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual rt::Task<Result<std::string>> next() = 0;
};

// A body whose bytes are all here.
class HeldBody final : public BodySource {
 public:
  explicit HeldBody(std::string bytes) : bytes_(std::move(bytes)) {}
  rt::Task<Result<std::string>> next() override { co_return std::exchange(bytes_, {}); }

 private:
  std::string bytes_;
};

// What a reply's text comes to, known before its first frame is sent: every piece names their
// number.
struct ReplyShape {
  std::uint64_t body_size = 0;  // bytes of the body text
  std::uint64_t text_size = 0;  // bytes of T
  std::size_t pieces = 1;       // 1 for a T sent whole
};

// Makes a reply's text once, as its body's bytes come, and hands it on in the pieces it is cut
// into, holding no more of it than a piece or so: kept, they are sent later as they were made
// (BodyForm::made_reply()), never escaped again. At the end it tells the reply's shape.
class ReplyMaker {
 public:
  ReplyMaker(const BodyForm& form, std::uint16_t status) : text_(form, status) {}
  // The pieces these bytes complete, in order.
  std::vector<std::string> add(std::string_view bytes);
  // After the body's last bytes: the pieces left.
  std::vector<std::string> finish();
  // Once finished.
  ReplyShape shape() const;

 private:
  void take_pieces(std::vector<std::string>& pieces);

  ReplyText text_;
  std::size_t pieces_ = 0;
};

// The shape of a reply whose body bytes are all here.
ReplyShape reply_shape(const BodyForm& form, std::string_view bytes, std::uint16_t status);
// The shape of a reply of the Base64 form: all ASCII, so known from the length of its bytes
// before any of them come.
ReplyShape base64_reply_shape(std::string_view content_type, std::uint64_t length,
                              std::uint16_t status);

// Every frame of a reply whose body text is `body` (a body that is not UTF-8 has U+FFFD in place
// of each ill-formed sequence).
std::vector<std::string> reply_frames(std::string_view body, std::uint64_t id,
                                      std::uint16_t status);
std::string failure_frame(std::uint64_t id);

// Sends one text message on the connection's current channel. False when there is no channel
// (no line) or the stack refuses it ("send: refused ({} bytes): {}" is logged).
rt::Task<bool> send_text_checked(const ReplyLink& link, std::string text);

// Sends one reply under the connection's send lock, so two replies' frames never interleave:
// the frames of `text`, made so far from the start of the body, and of the bytes `rest` still
// gives. The bytes must make T of `shape`.
rt::Task<void> send_reply(ReplyLink link, ReplyShape shape, ReplyText text, BodySource& rest,
                          std::uint64_t id);
// A reply whose body is the text here.
rt::Task<void> send_reply(ReplyLink link, std::string body, std::uint64_t id, std::uint16_t status);

}  // namespace vemo::direct
