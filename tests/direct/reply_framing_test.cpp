#include "direct/reply_framing.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "direct/read_reply_body.hpp"
#include "recording_channel.hpp"

namespace vemo::direct {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The bytes T adds around an ASCII body with status 200: {"body":"...","status":200}
constexpr std::size_t kReplyOverhead = std::string_view(R"({"body":"","status":200})").size();

std::string reply_text(std::string_view body, int status) {
  return json{{"body", std::string(body)}, {"status", status}}.dump();
}

// Reassembles what the browser would: the whole frame's nested reply, or the pieces in order.
std::string reassembled(const std::vector<std::string>& frames) {
  if (frames.size() == 1 && json::parse(frames[0]).contains("body")) {
    return json::parse(frames[0])["body"].dump();
  }
  std::string text;
  for (const std::string& frame : frames)
    text += json::parse(frame)["data"].get<std::string>();
  return text;
}

struct FramingCase {
  const char* name;
  std::string body;
  std::vector<std::size_t> piece_sizes;  // empty: one whole frame
};

std::vector<FramingCase> framing_cases() {
  const std::size_t fill = kReplyPieceBytes - kReplyOverhead;
  // "é" placed so that its second byte is byte 32,001 of T (the body starts at byte 10).
  std::string accent_at_cut = std::string(31990, 'a') + "\xC3\xA9" + std::string(10, 'b');
  return {
      {"T of exactly 32,000 bytes goes whole", std::string(fill, 'a'), {}},
      {"32,001 bytes give pieces of 32,000 and 1", std::string(fill + 1, 'a'), {32000, 1}},
      {"64,000 bytes give two full pieces", std::string(fill + 32000, 'a'), {32000, 32000}},
      {"64,001 bytes give three pieces", std::string(fill + 32001, 'a'), {32000, 32000, 1}},
      {"a two-byte character at the cut moves to the next piece", accent_at_cut, {31999, 27}},
      // Each quotation mark takes two bytes in T: 16,000 of them fill one piece minus overhead.
      {"quotation marks count twice in T", std::string(16000, '"'), {32000, 24}},
  };
}

TEST(ReplyFramesTest, CutsLongRepliesIntoPiecesOnCharacterBoundaries) {
  for (const FramingCase& c : framing_cases()) {
    SCOPED_TRACE(c.name);
    const std::string t = reply_text(c.body, 200);
    const std::vector<std::string> frames = reply_frames(c.body, 7, 200);
    EXPECT_EQ(reassembled(frames), t);
    if (c.piece_sizes.empty()) {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0], "{\"body\":" + t + ",\"id\":7}");
      continue;
    }
    ASSERT_EQ(frames.size(), c.piece_sizes.size());
    for (std::size_t k = 0; k < frames.size(); ++k) {
      const json frame = json::parse(frames[k]);
      EXPECT_EQ(frame.dump(), frames[k]) << "compact, keys in byte order";
      EXPECT_EQ(frame.size(), 4u);
      EXPECT_EQ(frame["data"].get<std::string>().size(), c.piece_sizes[k]) << "piece " << k + 1;
      EXPECT_EQ(frame["id"], 7);
      EXPECT_EQ(frame["of"], frames.size());
      EXPECT_EQ(frame["part"], k + 1);
    }
  }
}

TEST(ReplyFramesTest, PieceFramesEscapeThePieceAgain) {
  const std::vector<std::string> frames = reply_frames(std::string(16000, '"'), 3, 200);
  ASSERT_EQ(frames.size(), 2u);
  // Of the first piece's 32,000 bytes, 31,994 are quotation marks or backslashes, each escaped
  // once more in the frame.
  EXPECT_EQ(frames[0].size(),
            std::string_view(R"({"data":"","id":3,"of":2,"part":1})").size() + 32000 + 31994);
  EXPECT_TRUE(frames[0].starts_with(R"({"data":"{\"body\":\")"));
  EXPECT_TRUE(frames[1].ends_with(R"(,"id":3,"of":2,"part":2})"));
}

struct WholeFrameCase {
  const char* name;
  std::string body;
  std::uint64_t id;
  std::uint16_t status;
  std::string frame;
};

// The wire's escaping rule: only '"', '\' and controls are escaped, controls in their short form
// where one exists and otherwise as \u00xx in lower case; the solidus, DEL and non-ASCII text
// stay as their bytes.
TEST(ReplyFramesTest, WholeFramesAreWrittenByteForByte) {
  const WholeFrameCase cases[] = {
      {"empty body", "", 1, 200, R"({"body":{"body":"","status":200},"id":1})"},
      {"refused path", R"({"error":"bad_path"})", 7, 400,
       R"({"body":{"body":"{\"error\":\"bad_path\"}","status":400},"id":7})"},
      {"short control escapes", "a\nb\tc\rd\be\ff", 2, 200,
       R"({"body":{"body":"a\nb\tc\rd\be\ff","status":200},"id":2})"},
      {"other controls in lower-case hex", std::string("\x01\x1f\x0b", 3) + std::string(1, '\0'), 2,
       200, R"({"body":{"body":"\u0001\u001f\u000b\u0000","status":200},"id":2})"},
      {"backslash and solidus", "a\\b/c", 2, 200,
       R"({"body":{"body":"a\\b/c","status":200},"id":2})"},
      {"DEL and non-ASCII as bytes", "\x7f\xC3\xA9\xF0\x9F\x93\x96", 2, 200,
       "{\"body\":{\"body\":\"\x7f\xC3\xA9\xF0\x9F\x93\x96\",\"status\":200},\"id\":2}"},
      {"an ill-formed byte becomes U+FFFD", "a\xFFz", 2, 200,
       "{\"body\":{\"body\":\"a\xEF\xBF\xBDz\",\"status\":200},\"id\":2}"},
      {"largest id and status", "x", 18446744073709551615u, 65535,
       R"({"body":{"body":"x","status":65535},"id":18446744073709551615})"},
  };
  for (const WholeFrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reply_frames(c.body, c.id, c.status), std::vector<std::string>{c.frame});
  }
  EXPECT_EQ(failure_frame(9), R"({"error":"send_failed","id":9})");
}

// Replies as they were first made, whole and up front: the body text, then T, then every frame.
// Frames made one at a time from the answer's bytes must be the same bytes.
namespace eager {

std::string json_string(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string body_text(std::string_view content_type, std::string_view bytes) {
  if (content_type.starts_with("application/json")) return encode_utf8(decode_utf8_lossy(bytes));
  std::string b64(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                  reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return json{{"body_b64", b64}, {"content_type", std::string(content_type)}}.dump();
}

std::vector<std::string> frames(std::string_view body, std::uint64_t id, std::uint16_t status) {
  const std::string id_text = std::to_string(id);
  const std::string reply =
      "{\"body\":" + json_string(body) + ",\"status\":" + std::to_string(status) + "}";
  if (reply.size() <= kReplyPieceBytes) return {"{\"body\":" + reply + ",\"id\":" + id_text + "}"};
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0; start < reply.size();) {
    std::size_t end = std::min(start + kReplyPieceBytes, reply.size());
    while (end < reply.size() && (static_cast<unsigned char>(reply[end]) & 0xC0) == 0x80)
      --end;
    pieces.push_back(std::string_view(reply).substr(start, end - start));
    start = end;
  }
  std::vector<std::string> out;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    out.push_back("{\"data\":" + json_string(pieces[k]) + ",\"id\":" + id_text + ",\"of\":" +
                  std::to_string(pieces.size()) + ",\"part\":" + std::to_string(k + 1) + "}");
  }
  return out;
}

}  // namespace eager

struct AnswerCase {
  std::string name;
  std::string content_type;
  std::string bytes;
};

std::vector<AnswerCase> answer_cases() {
  std::vector<AnswerCase> cases;
  // Units that take more than one byte in T or in a piece's frame, or hold several bytes of one
  // character: repeated after 0 to 5 bytes of ASCII, the cuts fall at every offset inside them.
  // Padded so that T ends on 64,000 bytes or just after: a cut moved back before a character's
  // end then makes a third piece.
  const std::pair<const char*, std::string> units[] = {
      {"quotation marks", "\""},
      {"backslashes", "\\"},
      {"line feeds", "\n"},
      {"a control without a short escape", std::string("\x01", 1)},
      {"NUL", std::string(1, '\0')},
      {"two-byte characters", "\xC3\xA9"},
      {"three-byte characters", "\xE2\x82\xAC"},
      {"four-byte characters", "\xF0\x9F\x93\x96"},
      {"ill-formed bytes", "\xFF"},
      {"a cut-off three-byte character", "\xE2\x82"},
      {"a quotation mark after a character", "\xC3\xA9\""},
  };
  for (const auto& [name, unit] : units) {
    const std::size_t unit_in_t =
        eager::json_string(eager::body_text("application/json", unit)).size() - 2;
    for (std::size_t shift = 0; shift <= 5; ++shift) {
      const std::size_t count = (64000 - 100 - kReplyOverhead - shift) / unit_in_t;
      std::string bytes(shift, 'a');
      for (std::size_t i = 0; i < count; ++i)
        bytes += unit;
      bytes.append(64000 - kReplyOverhead - shift - count * unit_in_t, 'a');
      for (int past = 0; past < 3; ++past) {
        cases.push_back({subst("{} after {}, T 64,000 + {} bytes", name, shift, past),
                         "application/json", bytes});
        bytes += 'a';
      }
    }
  }
  // A mix, so that every kind of unit meets a cut somewhere.
  std::string mix;
  std::uint32_t state = 12345;
  while (mix.size() < 200000) {
    state = state * 1103515245 + 12345;
    const std::size_t pick = (state >> 16) % (std::size(units) + 4);
    mix += pick < std::size(units) ? units[pick].second : std::string(pick, 'x');
  }
  cases.push_back({"a mix of everything", "application/json; charset=utf-8", mix});
  // Base64 answers whose T runs from under to over one and two pieces in steps of 4 bytes; content
  // types of every length modulo 4 put T's size on each byte around the limits, and one is
  // escaped twice over in T.
  for (const std::string content_type : {"a/b", "a/bc", "a/bcd", "a/bcde", "t/p;\tq=\"x\\y\""}) {
    for (const std::size_t from : {23940u, 47940u}) {
      for (std::size_t length = from; length < from + 25; ++length) {
        std::string bytes(length, '\0');
        for (std::size_t i = 0; i < length; ++i)
          bytes[i] = static_cast<char>(i * 31 + 7);
        cases.push_back({subst("{} bytes of {}", length, content_type), content_type, bytes});
      }
    }
  }
  return cases;
}

// A body's bytes in runs of a given size, as they might come from the reading server; with
// `break_after`, the bytes break off after that many runs.
class RunsOf final : public BodySource {
 public:
  RunsOf(std::string bytes, std::size_t run, std::size_t break_after = SIZE_MAX)
      : bytes_(std::move(bytes)), run_(run), left_(break_after) {}
  rt::Task<Result<std::string>> next() override {
    if (left_-- == 0) co_return fail("the server went away");
    std::string run = bytes_.substr(at_, run_);
    at_ += run.size();
    co_return run;
  }

 private:
  std::string bytes_;
  std::size_t run_;
  std::size_t left_;
  std::size_t at_ = 0;
};

// The frames sent for `bytes` of this content type, coming in runs of `run` bytes.
std::vector<std::string> frames_sent(const std::string& content_type, const std::string& bytes,
                                     std::size_t run, std::size_t break_after = SIZE_MAX) {
  auto slot = std::make_shared<ChannelSlot>();
  auto channel = std::make_shared<test::RecordingChannel>();
  slot->channel = channel;
  const ReplyLink link{slot, std::make_shared<rt::Semaphore>(1), nullptr};
  const BodyForm form = answer_form(content_type);
  RunsOf runs(bytes, run, break_after);
  rt::block_on(send_reply(link, reply_shape(form, bytes, 200), ReplyText(form, 200), runs, 42),
               60s);
  return channel->sent();
}

// The frames sent for those bytes when their reply is made first and kept, as an answer read
// whole is: its text made once as the bytes come, then sent as it was made, in runs of `run`.
std::vector<std::string> frames_sent_when_kept(const std::string& content_type,
                                               const std::string& bytes, std::size_t run) {
  ReplyMaker maker(answer_form(content_type), 200);
  std::string text;
  for (std::size_t at = 0; at < bytes.size(); at += run) {
    for (const std::string& piece : maker.add(std::string_view(bytes).substr(at, run)))
      text += piece;
  }
  for (const std::string& piece : maker.finish())
    text += piece;
  auto slot = std::make_shared<ChannelSlot>();
  auto channel = std::make_shared<test::RecordingChannel>();
  slot->channel = channel;
  const ReplyLink link{slot, std::make_shared<rt::Semaphore>(1), nullptr};
  RunsOf kept(text, run);
  rt::block_on(send_reply(link, maker.shape(), ReplyText(BodyForm::made_reply(), 200), kept, 42),
               60s);
  return channel->sent();
}

// Frames made from the bytes as they come, in runs that cut characters, escapes and Base64 groups
// anywhere, are the frames made whole, and the shape told before the first is theirs; so are the
// frames of a reply made once and kept, then sent from what was kept.
TEST(ReplyFramesTest, FramesMadeAsTheBytesComeAreTheFramesMadeWhole) {
  for (const AnswerCase& c : answer_cases()) {
    SCOPED_TRACE(c.name);
    const std::string text = eager::body_text(c.content_type, c.bytes);
    const std::vector<std::string> expected = eager::frames(text, 42, 200);
    const ReplyShape shape = reply_shape(answer_form(c.content_type), c.bytes, 200);
    EXPECT_EQ(shape.body_size, text.size());
    EXPECT_EQ(shape.text_size, eager::json_string(text).size() + kReplyOverhead - 2);
    EXPECT_EQ(shape.pieces, expected.size() == 1 ? 1 : expected.size());
    if (!c.content_type.starts_with("application/json")) {
      EXPECT_EQ(base64_reply_shape(c.content_type, c.bytes.size(), 200).text_size, shape.text_size);
      EXPECT_EQ(base64_reply_shape(c.content_type, c.bytes.size(), 200).body_size, shape.body_size);
    }
    // Runs of 1,000 and 1,001 bytes end at every offset inside the cases' characters and
    // escapes (their units are shifted by 0 to 5 bytes) and inside a Base64 group.
    for (const std::size_t run : {std::size_t{1000}, std::size_t{1001}, c.bytes.size() + 1}) {
      SCOPED_TRACE(run);
      const std::vector<std::string> made = frames_sent(c.content_type, c.bytes, run);
      ASSERT_EQ(made.size(), expected.size());
      for (std::size_t k = 0; k < made.size(); ++k)
        ASSERT_EQ(made[k], expected[k]) << "frame " << k + 1 << " of " << made.size();
    }
    EXPECT_EQ(frames_sent_when_kept(c.content_type, c.bytes, 1001), expected) << "when kept";
  }
}

// Bytes that break off end the reply with the failure frame: after the pieces already made, or
// in place of a reply that would have gone whole. No piece is made of what did not come.
TEST(ReplyFramesTest, BytesThatBreakOffEndTheReplyWithTheFailureFrame) {
  const std::string large(5 * 32000, 'z');
  const std::vector<std::string> whole = eager::frames(large, 42, 200);
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t run;
    std::size_t break_after;
    std::vector<std::string> sent;
  } cases[] = {
      {"before a short reply", "{}", 1, 1, {failure_frame(42)}},
      {"before the first piece", large, 20000, 1, {failure_frame(42)}},
      {"after two pieces", large, 64000, 1, {whole[0], whole[1], failure_frame(42)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frames_sent("application/json", c.bytes, c.run, c.break_after), c.sent);
  }
}

// A channel that records what it accepted and can refuse from a given send on, or close the
// connection's slot after a given send.
class FakeChannel : public TextChannel {
 public:
  std::size_t refuse_from = SIZE_MAX;  // 0-based index of the first refused send
  std::size_t refuse_only = SIZE_MAX;
  std::size_t close_slot_after = SIZE_MAX;
  std::weak_ptr<ChannelSlot> slot;
  std::chrono::milliseconds delay{0};

  rt::Task<Result<void>> send_text(std::string text) override {
    if (delay.count() > 0) co_await rt::sleep_for(delay);
    const std::size_t index = attempts_++;
    if (index >= refuse_from || index == refuse_only) co_return fail("channel is not open");
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(std::move(text));
    }
    if (index + 1 == close_slot_after) {
      if (auto s = slot.lock()) {
        auto guard = co_await s->mutex.lock();
        s->channel.reset();
      }
    }
    co_return Result<void>{};
  }

  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::size_t attempts_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

std::vector<std::string> g_lines;
std::mutex g_lines_mutex;
void record_line(std::string_view line) {
  std::lock_guard lock(g_lines_mutex);
  g_lines.emplace_back(line);
}

class SendReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(g_lines_mutex);
    g_lines.clear();
    channel->slot = slot;
    slot->channel = channel;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(g_lines_mutex);
    return g_lines;
  }
  ReplyLink link() { return {slot, send_lock, &record_line}; }

  std::shared_ptr<ChannelSlot> slot = std::make_shared<ChannelSlot>();
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  std::shared_ptr<rt::Semaphore> send_lock = std::make_shared<rt::Semaphore>(1);
};

// Five pieces: 4 full ones and a short fifth.
const std::string kFivePieceBody(4 * 32000 + 100, 'z');

TEST_F(SendReplyTest, SendsEveryFrameInOrder) {
  rt::block_on(send_reply(link(), kFivePieceBody, 4, 200), 30s);
  EXPECT_EQ(channel->sent(), reply_frames(kFivePieceBody, 4, 200));
  EXPECT_TRUE(lines().empty());
}

TEST_F(SendReplyTest, ARefusedPieceEndsTheReplyWithTheFailureFrame) {
  channel->refuse_only = 2;
  rt::block_on(send_reply(link(), kFivePieceBody, 4, 200), 30s);
  const auto frames = reply_frames(kFivePieceBody, 4, 200);
  EXPECT_EQ(channel->sent(), (std::vector<std::string>{frames[0], frames[1], failure_frame(4)}));
  EXPECT_EQ(lines(), std::vector<std::string>{"send: refused (" + std::to_string(frames[2].size()) +
                                              " bytes): channel is not open"});
}

TEST_F(SendReplyTest, ARefusedFailureFrameIsLoggedToo) {
  channel->refuse_from = 0;
  rt::block_on(send_reply(link(), "{}", 5, 200), 30s);
  EXPECT_TRUE(channel->sent().empty());
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "send: refused (42 bytes): channel is not open",
                         "send: refused (30 bytes): channel is not open",
                     }));
}

TEST_F(SendReplyTest, AChannelClosedMidReplyStopsItWithoutALine) {
  channel->close_slot_after = 2;
  rt::block_on(send_reply(link(), kFivePieceBody, 4, 200), 30s);
  const auto frames = reply_frames(kFivePieceBody, 4, 200);
  EXPECT_EQ(channel->sent(), (std::vector<std::string>{frames[0], frames[1]}));
  EXPECT_TRUE(lines().empty());
}

TEST_F(SendReplyTest, NoChannelOrNoConnectionSendsNothing) {
  slot->channel.reset();
  EXPECT_EQ(rt::block_on(send_text_checked(link(), "x"), 10s), false);
  ReplyLink gone = link();
  gone.channel_slot = std::weak_ptr<ChannelSlot>();
  EXPECT_EQ(rt::block_on(send_text_checked(gone, "x"), 10s), false);
  rt::block_on(send_reply(gone, "x", 1, 200), 10s);
  EXPECT_TRUE(channel->sent().empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(SendReplyTest, ConcurrentRepliesDoNotInterleave) {
  // Each send yields, so without the send lock the two replies' pieces would mix.
  channel->delay = 1ms;
  const std::string first(3 * 32000, 'a');
  const std::string second(3 * 32000, 'b');
  const ReplyLink shared = link();
  auto a = rt::spawn([&shared, &first]() -> rt::Task<void> {
    rt::Task<void> sending = send_reply(shared, first, 1, 200);
    co_await std::move(sending);
  });
  auto b = rt::spawn([&shared, &second]() -> rt::Task<void> {
    rt::Task<void> sending = send_reply(shared, second, 2, 200);
    co_await std::move(sending);
  });
  rt::block_on(a.join(), 30s);
  rt::block_on(b.join(), 30s);
  const std::vector<std::string> sent = channel->sent();
  ASSERT_EQ(sent.size(), 8u);
  std::vector<int> ids;
  for (const std::string& frame : sent)
    ids.push_back(json::parse(frame)["id"].get<int>());
  const int opened_by = ids[0];
  EXPECT_EQ(std::count(ids.begin(), ids.begin() + 4, opened_by), 4);
  EXPECT_EQ(std::count(ids.begin() + 4, ids.end(), 3 - opened_by), 4);
}

}  // namespace
}  // namespace vemo::direct
