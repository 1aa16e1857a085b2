/*
 * Turns a reply's text into the frames a text channel carries. A text of at most kReplyPieceBytes
 * goes as one frame with the text itself as the body value. A longer one goes as numbered pieces,
 * each escaped into a data string with its part number and the count of parts. ReplyMaker and the
 * shape functions run a body through first to learn its sizes and piece count. send_reply then
 * holds the link's send lock, feeds the body into a ReplyText as bytes arrive, and sends each
 * piece as soon as it exists. When sending stops short, a failure frame with the same id follows.
 */
#include "direct/reply_framing.hpp"

#include <utility>

#include "base/text.hpp"

namespace vemo::direct {
namespace {

// The body's bytes go into T this much at a time, so that the text made waits as a piece or so.
constexpr std::size_t kWriteRun = 3 * kReplyPieceBytes / 4;

std::string whole_frame(std::string_view text, std::uint64_t id) {
  return "{\"body\":" + std::string(text) + ",\"id\":" + std::to_string(id) + "}";
}

// `of` is the total count of pieces and `part` counts from 1. The piece is escaped because it is a
// slice of the text, not a whole JSON value.
std::string piece_frame(std::string_view piece, std::uint64_t id, std::size_t of,
                        std::size_t part) {
  std::string frame = R"({"data":")";
  frame.reserve(piece.size() + 64);
  append_escaped_json_text(frame, piece);
  frame += R"(","id":)" + std::to_string(id) + R"(,"of":)" + std::to_string(of) + R"(,"part":)" +
           std::to_string(part) + "}";
  return frame;
}

// The frames of one reply, sent in order as its text is made. Runs under the send lock; each
// send is made a named task first: GCC 12 can destroy a temporary argument inside a co_await
// expression twice.
class ReplySending {
 public:
  // Whether the reply goes whole is decided from the shape before any byte is written, so the
  // shape must come from the same body and form. A text of exactly kReplyPieceBytes still goes
  // whole.
  ReplySending(const ReplyLink& link, const ReplyShape& shape, std::uint64_t id)
      : link_(link), shape_(shape), id_(id), whole_(shape.text_size <= kReplyPieceBytes) {}

  // Whether every frame went out: false once a send failed or the bytes broke off.
  rt::Task<bool> send(ReplyText& text, BodySource& rest) {
    for (;;) {
      // Pieces the text already holds go out before each read.
      rt::Task<bool> ready = send_pieces(text);
      if (!co_await std::move(ready)) co_return false;
      rt::Task<Result<std::string>> reading = rest.next();
      const Result<std::string> bytes = co_await std::move(reading);
      if (!bytes) co_return false;
      // An empty read marks the body's end.
      if (bytes->empty()) break;
      // Writing in kWriteRun slices and sending after each keeps the unsent text near one piece
      // rather than a whole read's worth.
      for (std::size_t at = 0; at < bytes->size(); at += kWriteRun) {
        text.write(std::string_view(*bytes).substr(at, kWriteRun));
        rt::Task<bool> more = send_pieces(text);
        if (!co_await std::move(more)) co_return false;
      }
    }
    text.finish();
    if (whole_) {
      rt::Task<bool> sending = send_text_checked(link_, whole_frame(text.take_rest(), id_));
      co_return co_await std::move(sending);
    }
    rt::Task<bool> last = send_pieces(text);
    // A body that made fewer pieces than its shape promised is reported as failed, just as one
    // that made more is in send_pieces.
    co_return co_await std::move(last) && sent_ == shape_.pieces;
  }

  rt::Task<void> send_failure() {
    rt::Task<bool> failure = send_text_checked(link_, failure_frame(id_));
    co_await std::move(failure);
  }

 private:
  // Sends every piece the text holds now (none for a reply sent whole); false once a send failed.
  rt::Task<bool> send_pieces(ReplyText& text) {
    // A whole reply leaves its text unread here, so take_rest gets all of it after finish.
    if (whole_) co_return true;
    while (std::optional<std::string> piece = text.next_piece()) {
      // A body that makes more of T than its shape said cannot be sent as promised.
      if (++sent_ > shape_.pieces) co_return false;
      rt::Task<bool> sending =
          send_text_checked(link_, piece_frame(*piece, id_, shape_.pieces, sent_));
      if (!co_await std::move(sending)) co_return false;
    }
    co_return true;
  }

  const ReplyLink& link_;
  const ReplyShape& shape_;
  std::uint64_t id_;
  bool whole_;
  std::size_t sent_ = 0;
};

}  // namespace

void ReplyMaker::take_pieces(std::vector<std::string>& pieces) {
  while (std::optional<std::string> piece = text_.next_piece()) {
    pieces.push_back(std::move(*piece));
    ++pieces_;
  }
}

std::vector<std::string> ReplyMaker::add(std::string_view bytes) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < bytes.size(); at += kWriteRun) {
    text_.write(bytes.substr(at, kWriteRun));
    take_pieces(pieces);
  }
  return pieces;
}

std::vector<std::string> ReplyMaker::finish() {
  text_.finish();
  std::vector<std::string> pieces;
  take_pieces(pieces);
  return pieces;
}

// pieces_ counts every piece taken, so the shape is complete only after finish.
ReplyShape ReplyMaker::shape() const {
  return {.body_size = text_.body_size(), .text_size = text_.size(), .pieces = pieces_};
}

// The pieces made are discarded. The body is made into text once here only to be measured, and
// again when it is sent.
ReplyShape reply_shape(const BodyForm& form, std::string_view bytes, std::uint16_t status) {
  ReplyMaker maker(form, status);
  maker.add(bytes);
  maker.finish();
  return maker.shape();
}

ReplyShape base64_reply_shape(std::string_view content_type, std::uint64_t length,
                              std::uint16_t status) {
  const TextSizes sizes = base64_text_sizes(content_type, length, status);
  return {.body_size = sizes.body,
          .text_size = sizes.reply,
          .pieces = (sizes.reply + kReplyPieceBytes - 1) / kReplyPieceBytes};
}

std::vector<std::string> reply_frames(std::string_view body, std::uint64_t id,
                                      std::uint16_t status) {
  ReplyText text(BodyForm::text(), status);
  text.write(body);
  text.finish();
  // This uses the same whole-or-pieces test as ReplySending, so both paths frame a body alike.
  if (text.size() <= kReplyPieceBytes) return {whole_frame(text.take_rest(), id)};
  std::vector<std::string> pieces;
  while (std::optional<std::string> piece = text.next_piece())
    pieces.push_back(std::move(*piece));
  std::vector<std::string> frames;
  for (std::size_t k = 0; k < pieces.size(); ++k)
    frames.push_back(piece_frame(pieces[k], id, pieces.size(), k + 1));
  return frames;
}

std::string failure_frame(std::uint64_t id) {
  return "{\"error\":\"send_failed\",\"id\":" + std::to_string(id) + "}";
}

// The channel is taken under the slot's lock and sent on outside it. The result is false when the
// link is gone, holds no channel, or refuses the text; only a refusal is logged, with the frame's
// length.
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

rt::Task<void> send_reply(ReplyLink link, ReplyShape shape, ReplyText text, BodySource& rest,
                          std::uint64_t id) {
  // Holding the permit until the end keeps this reply's frames from interleaving with another's.
  // Without a permit nothing is sent, not even the failure frame.
  const std::optional<rt::Semaphore::Permit> permit = co_await link.send_lock->acquire();
  if (!permit) co_return;
  ReplySending sending(link, shape, id);
  rt::Task<bool> frames = sending.send(text, rest);
  if (co_await std::move(frames)) co_return;
  rt::Task<void> failure = sending.send_failure();
  co_await std::move(failure);
}

rt::Task<void> send_reply(ReplyLink link, std::string body, std::uint64_t id,
                          std::uint16_t status) {
  // The body is measured before it is moved into HeldBody, which then feeds the same bytes to the
  // send.
  const ReplyShape shape = reply_shape(BodyForm::text(), body, status);
  HeldBody held(std::move(body));
  rt::Task<void> sending = send_reply(link, shape, ReplyText(BodyForm::text(), status), held, id);
  co_await std::move(sending);
}

}  // namespace vemo::direct
