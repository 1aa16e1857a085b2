#include "direct/reply_framing.hpp"

#include <utility>

#include "base/panic.hpp"
#include "base/text.hpp"

namespace vemo::direct {
namespace {

constexpr std::string_view kReplyHead = R"({"body":")";

bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The reply text T, {"body":"<escaped body text>","status":<status>}, a slice at a time.
class ReplyText {
 public:
  ReplyText(const ReplyBody& body, std::uint16_t status)
      : body_(body),
        head_(std::string(kReplyHead) + body.escaped_head()),
        tail_(body.escaped_tail() + "\",\"status\":" + std::to_string(status) + "}") {}

  std::size_t size() const { return head_.size() + body_.escaped_bytes_size() + tail_.size(); }

  // Appends at least `want` more bytes of T unless it ends first; false when nothing was left.
  bool read(std::string& out, std::size_t want) {
    const std::size_t start = out.size();
    const auto wanted = [&] { return out.size() - start < want || out.size() == start; };
    if (stage_ == kHead) {
      out += head_;
      stage_ = kBytes;
    }
    while (stage_ == kBytes && wanted()) {
      if (body_.bytes_end_at(pos_)) {
        stage_ = kTail;
      } else {
        pos_ = body_.append_escaped_bytes(out, pos_, want - std::min(want, out.size() - start));
      }
    }
    if (stage_ == kTail && wanted()) {
      out += tail_;
      stage_ = kDone;
    }
    return out.size() > start;
  }

 private:
  const ReplyBody& body_;
  std::string head_;
  std::string tail_;
  enum { kHead, kBytes, kTail, kDone } stage_ = kHead;
  std::size_t pos_ = 0;
};

}  // namespace

// T cut into pieces of at most kReplyPieceBytes that end on character boundaries, each valid
// UTF-8 on its own. Only a few bytes of T past the current piece are ever held.
class ReplyFrames::Pieces {
 public:
  Pieces(const ReplyBody& body, std::uint16_t status) : text_(body, status) {}

  std::optional<std::string> next() {
    // One byte past the longest piece tells whether the cut falls inside a character.
    while (!ended_ && pending_.size() <= kReplyPieceBytes)
      ended_ = !text_.read(pending_, kReplyPieceBytes + 1 - pending_.size());
    if (pending_.empty()) return std::nullopt;
    std::size_t end = std::min(kReplyPieceBytes, pending_.size());
    while (end < pending_.size() && is_continuation_byte(pending_[end]))
      --end;
    std::string piece = pending_.substr(0, end);
    pending_.erase(0, end);
    return piece;
  }

 private:
  ReplyText text_;
  std::string pending_;
  bool ended_ = false;
};

ReplyFrames::ReplyFrames(const ReplyBody& body, std::uint64_t id, std::uint16_t status)
    : id_text_(std::to_string(id)) {
  ReplyText text(body, status);
  if (text.size() <= kReplyPieceBytes) {
    std::string reply;
    while (text.read(reply, kReplyPieceBytes)) {
    }
    whole_ = "{\"body\":" + reply + ",\"id\":" + id_text_ + "}";
    count_ = 1;
    return;
  }
  // Every part names the number of parts. An ASCII reply is cut every kReplyPieceBytes;
  // otherwise the cuts are found once beforehand.
  if (body.is_ascii()) {
    count_ = (text.size() + kReplyPieceBytes - 1) / kReplyPieceBytes;
  } else {
    Pieces counting(body, status);
    while (counting.next())
      ++count_;
  }
  pieces_ = std::make_unique<Pieces>(body, status);
}

ReplyFrames::~ReplyFrames() = default;

std::optional<std::string> ReplyFrames::next() {
  if (made_ == count_) return std::nullopt;
  ++made_;
  if (whole_) return std::exchange(whole_, std::nullopt);
  std::optional<std::string> piece = pieces_->next();
  if (!piece) panic("a reply ran out of pieces before its last part");
  std::string frame = R"({"data":")";
  frame.reserve(piece->size() + 64);
  append_escaped_json_text(frame, *piece);
  frame += R"(","id":)" + id_text_ + R"(,"of":)" + std::to_string(count_) + R"(,"part":)" +
           std::to_string(made_) + "}";
  return frame;
}

std::vector<std::string> reply_frames(std::string_view body, std::uint64_t id,
                                      std::uint16_t status) {
  const ReplyBody text = ReplyBody::text(std::string(body));
  ReplyFrames frames(text, id, status);
  std::vector<std::string> all;
  while (std::optional<std::string> frame = frames.next())
    all.push_back(std::move(*frame));
  return all;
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

rt::Task<void> send_reply(const ReplyLink& link, ReplyBody body, std::uint64_t id,
                          std::uint16_t status) {
  const std::optional<rt::Semaphore::Permit> permit = co_await link.send_lock->acquire();
  if (!permit) co_return;
  ReplyFrames frames(body, id, status);
  // Each send is made a named task first: GCC 12 can destroy a temporary argument inside a
  // co_await expression twice.
  while (std::optional<std::string> frame = frames.next()) {
    rt::Task<bool> sending = send_text_checked(link, std::move(*frame));
    if (!co_await std::move(sending)) {
      rt::Task<bool> failure = send_text_checked(link, failure_frame(id));
      co_await std::move(failure);
      co_return;
    }
  }
}

}  // namespace vemo::direct
