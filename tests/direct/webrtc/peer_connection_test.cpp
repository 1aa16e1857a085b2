#include "direct/webrtc/peer_connection.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "../peer_process.hpp"
#include "direct/offer_answer.hpp"
#include "direct/read_reply_body.hpp"
#include "direct/reply_framing.hpp"
#include "direct/webrtc_text_channel.hpp"
#include "raw_bytes_sender.hpp"
#include "support/ok.hpp"
#include "support/silent_resolver.hpp"
#include "support/stun_stand_in.hpp"

namespace vemo::direct::webrtc {
namespace {

using namespace std::chrono_literals;

// Tests reach nothing but loopback.
const PeerConfig kLoopback{.stun_urls = {}, .local_addresses = {"127.0.0.1"}};

using vemo::test::ok;

// Waits for a condition with short asynchronous sleeps; false when it did not come in time.
template <class F>
rt::Task<bool> eventually(F condition, rt::Clock::duration limit = 20s) {
  const auto deadline = rt::Clock::now() + limit;
  while (!condition()) {
    if (rt::Clock::now() > deadline) co_return false;
    co_await rt::sleep_for(10ms);
  }
  co_return true;
}

std::string without_candidates(const std::string& sdp) {
  std::istringstream in(sdp);
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.starts_with("a=candidate:") || line.starts_with("a=end-of-candidates")) continue;
    out += line + "\n";
  }
  return out;
}

std::string sdp_mid(const std::string& sdp) {
  const auto at = sdp.find("a=mid:");
  return at == std::string::npos ? "" : sdp.substr(at + 6, sdp.find_first_of("\r\n", at) - at - 6);
}

// Everything both sides saw, guarded by one mutex.
struct Seen {
  std::mutex mutex;
  std::vector<std::optional<LocalCandidate>> offerer_candidates;
  std::vector<std::optional<LocalCandidate>> answerer_candidates;
  std::shared_ptr<DataChannel> answerer_channel;
  std::vector<std::string> at_answerer;
  std::vector<std::string> at_offerer;
  bool answerer_channel_closed = false;
  bool offerer_channel_closed = false;

  template <class F>
  auto with(F f) {
    std::lock_guard lock(mutex);
    return f();
  }
};

// Two of our own peers on loopback: the offerer makes "vemo-read", the answerer adopts it and
// echoes every message. Candidates travel only one by one, never inside a description, so the
// peers meet only when adding remote candidates works: with the "candidate:" prefix towards the
// answerer, without it towards the offerer.
struct PeerPair {
  rt::Task<void> connect() {
    offerer = ok(co_await PeerConnection::create(config));
    answerer = ok(co_await PeerConnection::create(config));
    offerer->on_ice_candidate([seen = seen](std::optional<LocalCandidate> c) -> rt::Task<void> {
      seen->with([&] { seen->offerer_candidates.push_back(std::move(c)); });
      co_return;
    });
    answerer->on_ice_candidate([seen = seen](std::optional<LocalCandidate> c) -> rt::Task<void> {
      seen->with([&] { seen->answerer_candidates.push_back(std::move(c)); });
      co_return;
    });
    answerer->on_data_channel(
        [seen = seen](std::shared_ptr<DataChannel> channel) -> rt::Task<void> {
          seen->with([&] { seen->answerer_channel = channel; });
          std::weak_ptr<DataChannel> weak = channel;
          channel->set_handlers(
              [seen, weak](std::string message) -> rt::Task<void> {
                seen->with([&] { seen->at_answerer.push_back(message); });
                // A text message cannot carry a NUL back.
                if (message.find('\0') != std::string::npos) co_return;
                if (auto channel = weak.lock()) ok(co_await channel->send_text("echo:" + message));
              },
              [seen]() -> rt::Task<void> {
                seen->with([&] { seen->answerer_channel_closed = true; });
                co_return;
              });
          co_return;
        });

    channel = ok(co_await offerer->create_data_channel("vemo-read"));
    ok(co_await offerer->set_local_description(SdpType::kOffer,
                                               ok(co_await offerer->create_offer())));
    EXPECT_TRUE((co_await rt::with_timeout(offerer->gathering_complete(), 15s)));
    offer_sdp = (co_await offerer->local_description()).value_or("");

    ok(co_await answerer->set_remote_description(SdpType::kOffer, without_candidates(offer_sdp)));
    co_await add_candidates(*answerer, seen->with([&] { return seen->offerer_candidates; }), true);
    ok(co_await answerer->set_local_description(SdpType::kAnswer,
                                                ok(co_await answerer->create_answer())));
    EXPECT_TRUE((co_await rt::with_timeout(answerer->gathering_complete(), 15s)));
    const auto answer = co_await answerer->local_description();
    EXPECT_TRUE(answer.has_value());
    ok(co_await offerer->set_remote_description(SdpType::kAnswer,
                                                without_candidates(answer.value_or(""))));
    co_await add_candidates(*offerer, seen->with([&] { return seen->answerer_candidates; }), false);

    EXPECT_EQ(co_await rt::with_timeout(channel->wait_open(), 20s), std::optional<bool>(true));
    channel->set_handlers(
        [seen = seen](std::string message) -> rt::Task<void> {
          seen->with([&] { seen->at_offerer.push_back(std::move(message)); });
          co_return;
        },
        [seen = seen]() -> rt::Task<void> {
          seen->with([&] { seen->offerer_channel_closed = true; });
          co_return;
        });
    // The offerer's channel can open before the answerer has handed its side on.
    EXPECT_TRUE(co_await eventually(
        [&] { return seen->with([&] { return seen->answerer_channel != nullptr; }); }));
  }

  static rt::Task<void> add_candidates(PeerConnection& peer,
                                       std::vector<std::optional<LocalCandidate>> candidates,
                                       bool prefixed) {
    for (const auto& c : candidates) {
      if (!c) continue;
      std::string text = c->candidate;
      if (!prefixed) text = text.substr(std::string_view("candidate:").size());
      // Named first: GCC 12 destroys a braced temporary inside co_await twice.
      RemoteCandidate remote{text, c->sdp_mid, c->sdp_mline_index, {}};
      ok(co_await peer.add_remote_candidate(std::move(remote)));
    }
  }

  rt::Task<void> close() {
    if (offerer) co_await offerer->close();
    if (answerer) co_await answerer->close();
  }

  PeerConfig config = kLoopback;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<PeerConnection> offerer;
  std::shared_ptr<PeerConnection> answerer;
  std::shared_ptr<DataChannel> channel;
  std::string offer_sdp;
};

class PeerPairTest : public ::testing::Test, protected PeerPair {
 protected:
  void TearDown() override { rt::block_on(close(), 20s); }
};

// What this process holds: threads, and descriptors with the eventfds among them (every GLib
// main context and GStreamer bus waits on one).
struct Held {
  std::size_t threads = 0;
  std::size_t descriptors = 0;
  std::size_t eventfds = 0;
  bool operator==(const Held&) const = default;
};

// The descriptors this process holds, by kind: "socket", "pipe", "anon_inode:[eventfd]", ...
std::map<std::string, std::size_t> descriptors_by_kind() {
  std::map<std::string, std::size_t> kinds;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    if (const auto inode = target.find(":[");
        inode != std::string::npos && !target.starts_with("anon_inode:")) {
      target.erase(inode);
    }
    if (target.starts_with("/")) target = "file";
    ++kinds[target];
  }
  return kinds;
}

Held held_now() {
  Held held;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)task;
    ++held.threads;
  }
  for (const auto& [kind, count] : descriptors_by_kind()) {
    held.descriptors += count;
    if (kind == "anon_inode:[eventfd]") held.eventfds = count;
  }
  return held;
}

std::ostream& operator<<(std::ostream& out, const Held& held) {
  return out << held.threads << " threads, " << held.descriptors << " descriptors ("
             << held.eventfds << " eventfds)";
}

// What the process holds once it has stopped changing for half a second.
rt::Task<Held> settled_held() {
  Held last = held_now();
  for (int quiet = 0; quiet < 5;) {
    co_await rt::sleep_for(100ms);
    const Held now = held_now();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  co_return last;
}

TEST_F(PeerPairTest, CarriesMessagesBothWaysInOrder) {
  const auto outcome = rt::block_on(
      [this]() -> rt::Task<void> {
        co_await connect();
        EXPECT_TRUE(co_await eventually([&] {
          return offerer->state() == PeerState::kConnected &&
                 answerer->state() == PeerState::kConnected;
        }));
        const auto adopted = seen->with([&] { return seen->answerer_channel; });
        EXPECT_EQ(adopted ? adopted->label() : "(no channel)", "vemo-read");

        // Reply-sized messages, sent back to back: nothing lost, nothing reordered.
        std::vector<std::string> sent = {"hello"};
        for (int i = 0; i < 60; ++i)
          sent.push_back(std::string(31990, 'a' + i % 26) + std::to_string(i));
        for (const std::string& message : sent)
          ok(co_await channel->send_text(message));
        EXPECT_TRUE(co_await eventually(
            [&] { return seen->with([&] { return seen->at_offerer.size() >= sent.size(); }); }));
        EXPECT_EQ(seen->with([&] { return seen->at_answerer; }), sent);
        std::vector<std::string> echoed;
        for (const std::string& message : sent)
          echoed.push_back("echo:" + message);
        EXPECT_EQ(seen->with([&] { return seen->at_offerer; }), echoed);
      }(),
      90s);
  EXPECT_EQ(outcome, std::optional<bool>(true));
}

// Each side tells the address it reaches the other at, as the selected candidate pair has it:
// a remote reader's key among readers (reader_identity.hpp). Nothing before there is a pair, nor
// once the connection is closed.
TEST_F(PeerPairTest, TellsTheAddressItReachesItsPeerAt) {
  const auto outcome = rt::block_on(
      [this]() -> rt::Task<void> {
        const auto unconnected = ok(co_await PeerConnection::create(config));
        EXPECT_EQ(co_await unconnected->remote_address(), std::nullopt);
        co_await unconnected->close();
        co_await connect();
        EXPECT_EQ(co_await offerer->remote_address(), std::optional<std::string>("127.0.0.1"));
        EXPECT_EQ(co_await answerer->remote_address(), std::optional<std::string>("127.0.0.1"));
        co_await answerer->close();
        EXPECT_EQ(co_await answerer->remote_address(), std::nullopt);
      }(),
      90s);
  EXPECT_EQ(outcome, std::optional<bool>(true));
}

TEST_F(PeerPairTest, DescribesLocalCandidatesAndEndsGatheringWithNoCandidate) {
  const auto outcome = rt::block_on(connect(), 60s);
  ASSERT_EQ(outcome, std::optional<bool>(true));
  const auto candidates = seen->with([&] { return seen->offerer_candidates; });
  ASSERT_GE(candidates.size(), 2u);
  EXPECT_EQ(candidates.back(), std::nullopt) << "end of gathering";
  const std::string mid = sdp_mid(offer_sdp);
  EXPECT_FALSE(mid.empty());
  for (std::size_t i = 0; i + 1 < candidates.size(); ++i) {
    ASSERT_TRUE(candidates[i].has_value()) << "only the last report is empty";
    EXPECT_TRUE(candidates[i]->candidate.starts_with("candidate:")) << candidates[i]->candidate;
    EXPECT_NE(candidates[i]->candidate.find(" 127.0.0.1 "), std::string::npos);
    EXPECT_NE(candidates[i]->candidate.find(" typ host"), std::string::npos);
    EXPECT_EQ(candidates[i]->sdp_mline_index, 0);
    EXPECT_EQ(candidates[i]->sdp_mid, mid);
  }
}

TEST_F(PeerPairTest, ClosingTheChannelReachesTheOtherSide) {
  const auto outcome = rt::block_on(
      [this]() -> rt::Task<void> {
        co_await connect();
        co_await channel->close();
        EXPECT_TRUE(co_await eventually(
            [&] { return seen->with([&] { return seen->answerer_channel_closed; }); }));
        EXPECT_TRUE(co_await eventually(
            [&] { return seen->with([&] { return seen->offerer_channel_closed; }); }));
        EXPECT_FALSE(channel->is_open());
        const Result<void> refused = co_await channel->send_text("late");
        EXPECT_FALSE(refused.has_value());
      }(),
      60s);
  EXPECT_EQ(outcome, std::optional<bool>(true));
}

TEST_F(PeerPairTest, ClosingAPeerClosesItsChannelsAndRefusesFurtherWork) {
  const auto outcome = rt::block_on(
      [this]() -> rt::Task<void> {
        co_await connect();
        co_await answerer->close();
        EXPECT_EQ(answerer->state(), PeerState::kClosed);
        EXPECT_TRUE(co_await eventually(
            [&] { return seen->with([&] { return seen->answerer_channel_closed; }); }));
        const Result<std::string> answer = co_await answerer->create_answer();
        EXPECT_EQ(answer ? "(an answer)" : answer.error(), "the connection is closed");
        EXPECT_EQ(co_await answerer->local_description(), std::nullopt);
        // Gathering waits end with the connection.
        EXPECT_TRUE((co_await rt::with_timeout(answerer->gathering_complete(), 5s)));
      }(),
      60s);
  EXPECT_EQ(outcome, std::optional<bool>(true));
}

// A multi-megabyte reply leaves through the reply framing on a real channel and is put together
// again from its pieces, byte for byte.
TEST_F(PeerPairTest, ALargeReplyArrivesWholeFromItsPieces) {
  std::string file(2 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < file.size(); ++i)
    file[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string b64(4 * ((file.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                  reinterpret_cast<const unsigned char*>(file.data()),
                  static_cast<int>(file.size()));
  const std::string body_text =
      nlohmann::json{{"body_b64", b64}, {"content_type", "application/octet-stream"}}.dump();
  const std::string reply = nlohmann::json{{"body", body_text}, {"status", 200}}.dump();
  const BodyForm form = answer_form("application/octet-stream");
  const auto outcome = rt::block_on(
      [&]() -> rt::Task<void> {
        co_await connect();
        auto slot = std::make_shared<ChannelSlot>();
        slot->channel =
            std::make_shared<WebRtcTextChannel>(seen->with([&] { return seen->answerer_channel; }));
        const ReplyLink link{slot, std::make_shared<rt::Semaphore>(1), nullptr};
        HeldBody body(file);
        co_await send_reply(link, reply_shape(form, file, 200), ReplyText(form, 200), body, 9);
        const std::size_t pieces = (reply.size() + kReplyPieceBytes - 1) / kReplyPieceBytes;
        EXPECT_TRUE(co_await eventually(
            [&] { return seen->with([&] { return seen->at_offerer.size() >= pieces; }); }));
      }(),
      120s);
  ASSERT_EQ(outcome, std::optional<bool>(true));
  std::string joined;
  for (const std::string& frame : seen->with([&] { return seen->at_offerer; })) {
    const auto piece = nlohmann::json::parse(frame);
    EXPECT_EQ(piece["id"], 9);
    joined += piece["data"].get<std::string>();
  }
  EXPECT_TRUE(joined == reply) << "reassembled " << joined.size() << " of " << reply.size();
}

// A text message arrives as a C string, so one holding a NUL used to be handed on cut short at
// it: the request in front of the NUL was served. No JSON text holds a NUL, so such a message is
// dropped whole; a binary message is counted in bytes and arrives whole, NULs and all.
TEST_F(PeerPairTest, ATextMessageHoldingANulIsDroppedWholeAndBinaryOnesArriveWhole) {
  const test::RawBytesSender raw;
  struct Case {
    std::string sent;  // with the sender's stand-ins: 0x01 for a NUL, a leading 0x02 for binary
    std::optional<std::string> arrives;
  };
  const std::vector<Case> cases = {
      {"first", "first"},
      {"{\"id\":1,\"path\":\"/api/books\"}\x01junk", std::nullopt},
      {"\x01", std::nullopt},
      {"\x01{\"id\":2,\"path\":\"/api/books\"}", std::nullopt},
      {"\x02{\"id\":3}\x01tail", std::string("\x02{\"id\":3}\0tail", 14)},
      {"last", "last"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases)
    if (c.arrives) expected.push_back(*c.arrives);
  const auto outcome = rt::block_on(
      [&]() -> rt::Task<void> {
        co_await connect();
        for (const Case& c : cases)
          ok(co_await channel->send_text(c.sent));
        EXPECT_TRUE(co_await eventually([&] {
          return seen->with([&] {
            return !seen->at_answerer.empty() && seen->at_answerer.back() == cases.back().sent;
          });
        }));
      }(),
      60s);
  ASSERT_EQ(outcome, std::optional<bool>(true));
  EXPECT_EQ(seen->with([&] { return seen->at_answerer; }), expected);
}

// What arrives on one channel of the offerer's, and its close.
struct ChannelRecord {
  std::mutex mutex;
  std::vector<std::string> messages;
  bool closed = false;

  void set_on(DataChannel& channel, const std::shared_ptr<ChannelRecord>& self) {
    channel.set_handlers(
        [self](std::string message) -> rt::Task<void> {
          std::lock_guard lock(self->mutex);
          self->messages.push_back(std::move(message));
          co_return;
        },
        [self]() -> rt::Task<void> {
          std::lock_guard lock(self->mutex);
          self->closed = true;
          co_return;
        });
  }
  template <class F>
  auto with(F f) {
    std::lock_guard lock(mutex);
    return f();
  }
};

// A message is judged whole. Up to the most the channel takes (65,536 bytes) the stack hands it on
// in one piece: one holding a NUL anywhere is dropped with nothing of it handed on, and one
// without arrives byte for byte. A larger one, which only a peer that ignores the negotiated size
// sends, comes in pieces that each look like a message, and not always in order with the message
// after it: it closes its channel, with one report, and nothing of it or after it is handed on;
// the connection's other channels go on. Each case is sent on a channel of its own, followed by a
// small message. No case is larger than the sending side's stack takes in at once: one that it
// took in part and then dropped with its closed channel would hold up all its later sending.
TEST_F(PeerPairTest, EveryMessageIsJudgedWhole) {
  const test::RawBytesSender raw;
  constexpr std::size_t kLargest = 65536;
  std::string text(kLargest, '\0');
  for (std::size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  const auto with_nul_at = [&](std::size_t at) {
    return text.substr(0, at) + '\x01' + text.substr(at + 1);
  };
  // A message beyond the largest, sent as its end and the size it is grown to.
  const auto grown_to = [](std::size_t size, const std::string& end) {
    return "\x03" + std::to_string(size) + ":" + end;
  };
  struct Case {
    const char* what;
    std::string sent;  // in the stand-ins of RawBytesSender
    bool arrives;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"the largest", text, true, false},
      {"the largest, a NUL at its end", with_nul_at(kLargest - 1), false, false},
      {"the largest, a NUL at its start", with_nul_at(0), false, false},
      {"the largest, a NUL in its middle", with_nul_at(kLargest / 2), false, false},
      // These come as one piece.
      {"one byte above the largest", grown_to(kLargest + 1, "ahov"), false, true},
      {"66,000 bytes", grown_to(66000, "ahov"), false, true},
      // These come in pieces.
      {"twice the largest", grown_to(2 * kLargest, "ahov"), false, true},
      {"twice the largest, a NUL at its end", grown_to(2 * kLargest, "ahov\x01"), false, true},
      {"eight times the largest", grown_to(8 * kLargest, "ahov"), false, true},
      {"twice the largest, binary", grown_to(2 * kLargest, "\x02hov"), false, true},
  };
  auto too_large = std::make_shared<std::atomic<int>>(0);
  config.on_message_too_large = [too_large] { ++*too_large; };
  const auto after = [](const Case& c) { return std::string("after: ") + c.what; };
  std::vector<std::shared_ptr<ChannelRecord>> records;
  const auto outcome = rt::block_on(
      [&]() -> rt::Task<void> {
        co_await connect();
        const std::shared_ptr<DataChannel> first =
            seen->with([&] { return seen->answerer_channel; });
        for (std::size_t i = 0; i < cases.size(); ++i) {
          const Case& c = cases[i];
          const std::string label = "case " + std::to_string(i);
          const std::shared_ptr<DataChannel> receiving =
              ok(co_await offerer->create_data_channel(label));
          EXPECT_EQ(co_await rt::with_timeout(receiving->wait_open(), 20s),
                    std::optional<bool>(true))
              << c.what;
          auto record = records.emplace_back(std::make_shared<ChannelRecord>());
          record->set_on(*receiving, record);
          // From the answerer, whose peer keeps what it gets without answering.
          std::shared_ptr<DataChannel> sending;
          EXPECT_TRUE(co_await eventually([&] {
            sending = seen->with([&] { return seen->answerer_channel; });
            return sending && sending->label() == label;
          })) << c.what;
          if (!sending || sending->label() != label) co_return;
          ok(co_await sending->send_text(c.sent));
          // The channel may be closed by the time this goes.
          co_await sending->send_text(after(c));
          const auto ended = [&] {
            return record->with([&] {
              return c.closes ? record->closed
                              : !record->messages.empty() && record->messages.back() == after(c);
            });
          };
          EXPECT_TRUE(co_await eventually(ended)) << c.what;
        }
        // The connection's first channel still carries messages.
        ok(co_await first->send_text("still open"));
        const auto came = [&] {
          return seen->with(
              [&] { return !seen->at_offerer.empty() && seen->at_offerer.back() == "still open"; });
        };
        EXPECT_TRUE(co_await eventually(came));
      }(),
      120s);
  ASSERT_EQ(outcome, std::optional<bool>(true));
  ASSERT_EQ(records.size(), cases.size());
  // The large ones by their size: they are too large to print.
  const auto named = [](const std::vector<std::string>& messages) {
    std::vector<std::string> names;
    for (const std::string& message : messages)
      names.push_back(message.size() > 100 ? std::to_string(message.size()) + " bytes" : message);
    return names;
  };
  int closed = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    std::vector<std::string> expected;
    if (c.arrives) expected.push_back(c.sent);
    if (!c.closes) expected.push_back(after(c));
    const std::vector<std::string> arrived = records[i]->with([&] { return records[i]->messages; });
    EXPECT_EQ(named(arrived), named(expected));
    EXPECT_TRUE(arrived == expected) << "a message arrived changed";
    EXPECT_EQ(records[i]->with([&] { return records[i]->closed; }), c.closes);
    closed += c.closes ? 1 : 0;
  }
  EXPECT_EQ(too_large->load(), closed) << "one report per channel closed";
}

// A closed connection lets go of all that webrtcbin and libnice held for it: its threads, the ICE
// agent's sockets, the eventfds of their main contexts and of the pipeline's bus. Whichever side
// ends it, and whether its channel was closed first.
TEST(PeerConnectionTest, ClosedConnectionsHoldNothing) {
  const auto outcome = rt::block_on(
      []() -> rt::Task<void> {
        {
          // The first connection starts GStreamer and its clock for good.
          PeerPair first;
          co_await first.connect();
          co_await first.close();
        }
        const Held before = co_await settled_held();
        std::vector<PeerPair> pairs(3);
        for (PeerPair& pair : pairs)
          co_await pair.connect();
        EXPECT_GT(held_now().threads, before.threads + pairs.size()) << "nothing was held";
        co_await pairs[0].channel->close();
        co_await pairs[0].close();
        co_await pairs[1].answerer->close();
        co_await pairs[1].offerer->close();
        co_await pairs[2].offerer->close();
        co_await pairs[2].answerer->close();
        pairs.clear();
        Held now = held_now();
        const auto released = [&] {
          now = held_now();
          return now.threads <= before.threads + 1 && now.descriptors <= before.descriptors + 1 &&
                 now.eventfds <= before.eventfds + 1;
        };
        EXPECT_TRUE(co_await eventually(released, 20s)) << before << " before, " << now << " now";
      }(),
      120s);
  EXPECT_EQ(outcome, std::optional<bool>(true));
}

// Kinds of which `now` holds more than `before`, with both counts.
std::string grown(const std::map<std::string, std::size_t>& before,
                  const std::map<std::string, std::size_t>& now) {
  std::string out;
  for (const auto& [kind, count] : now) {
    const auto was = before.contains(kind) ? before.at(kind) : 0;
    if (count > was)
      out += kind + ": " + std::to_string(was) + " -> " + std::to_string(count) + "; ";
  }
  return out;
}

// An offering peer that goes away as soon as its gathering has started, while its STUN server may
// still be being looked up: a reader that closes straight after connecting.
rt::Task<void> offer_and_close(PeerConfig config) {
  std::shared_ptr<PeerConnection> peer = ok(co_await PeerConnection::create(std::move(config)));
  ok(co_await peer->create_data_channel("vemo-read"));
  ok(co_await peer->set_local_description(SdpType::kOffer, ok(co_await peer->create_offer())));
  co_await peer->close();
}

// A pair that connects, carries a message and closes.
rt::Task<void> connect_and_close(PeerConfig config) {
  PeerPair pair;
  pair.config = std::move(config);
  co_await pair.connect();
  ok(co_await pair.channel->send_text("ping"));
  const auto echoed = [&] {
    return pair.seen->with([&] { return !pair.seen->at_offerer.empty(); });
  };
  EXPECT_TRUE(co_await eventually(echoed));
  co_await pair.close();
}

// Each connection's STUN server name is looked up. Closed connections, whenever they close and
// however the lookup ends, leave the process's descriptors as they were: a lookup still under way
// at the close used to keep the ICE agent's main context, and its eventfd, for good. A resolver
// that never answers holds no connection up for long either.
TEST(PeerConnectionTest, ClosedConnectionsWithAStunServerLeaveNoDescriptorBehind) {
  const vemo::test::StunStandIn stun;
  struct Case {
    const char* what;
    std::string url;
    bool silent_resolver;  // run in a child whose resolver never answers
  };
  const std::vector<Case> cases = {
      {"a name of a local stand-in", "stun:localhost:" + std::to_string(stun.port()), false},
      {"a name whose resolver never answers", "stun:stun.vemo-test.invalid:3478", true},
  };
  constexpr int kClosedAtOnce = 24;
  constexpr int kConnected = 4;
  const bool in_child = vemo::test::under_silent_resolver();
  std::optional<vemo::test::SilentResolver> resolver;
  if (in_child) resolver.emplace();
  for (const Case& c : cases) {
    if (c.silent_resolver != in_child) continue;
    SCOPED_TRACE(c.what);
    const PeerConfig config{.stun_urls = {c.url}, .local_addresses = {"127.0.0.1"}};
    const auto outcome = rt::block_on(
        [&]() -> rt::Task<void> {
          // The first connections start what lives for the process.
          co_await connect_and_close(config);
          co_await offer_and_close(config);
          co_await settled_held();
          const auto before = descriptors_by_kind();
          // Side by side, as readers that come and go together.
          std::vector<rt::JoinHandle<void>> offers;
          for (int i = 0; i < kClosedAtOnce; ++i)
            offers.push_back(rt::spawn(offer_and_close(config)));
          for (const rt::JoinHandle<void>& offer : offers)
            EXPECT_TRUE(co_await offer.join());
          for (int i = 0; i < kConnected; ++i)
            co_await connect_and_close(config);
          std::string left;
          const auto released = [&] {
            left = grown(before, descriptors_by_kind());
            return left.empty();
          };
          EXPECT_TRUE(co_await eventually(released, 20s)) << left;
        }(),
        300s);
    EXPECT_EQ(outcome, std::optional<bool>(true));
  }
  if (in_child) return;
  EXPECT_GT(stun.answered(), 0) << "no agent asked the stand-in";
  switch (vemo::test::run_with_silent_resolver(360s)) {
    case vemo::test::ChildRun::kPassed:
      break;
    case vemo::test::ChildRun::kFailed:
      ADD_FAILURE() << "the run with a resolver that never answers failed (its output is above)";
      break;
    case vemo::test::ChildRun::kNoNamespaces:
      GTEST_SKIP() << "no network and mount namespaces here for the resolver that never answers";
  }
}

// The value of a step driven from the test thread.
template <class T>
T step(rt::Task<T> task) {
  std::optional<T> value = rt::block_on(std::move(task), 200s);
  if (!value) throw std::runtime_error("a step took too long");
  return std::move(*value);
}

void step(rt::Task<void> task) {
  if (!rt::block_on(std::move(task), 60s)) throw std::runtime_error("a step took too long");
}

// A connection whose other side vanishes without a word (its process stopped) fails once its
// connectivity checks go unanswered, and its channels are reported closed at that moment: nothing
// travels on them any more, and webrtcbin does not say so. The checks take their own time, about
// a minute.
TEST(PeerConnectionTest, AVanishedPeersChannelsCloseWhenItsConnectionFails) {
  test::PeerProcess browser;
  const nlohmann::json offer = browser.next()["offer"];
  const std::shared_ptr<PeerConnection> peer = ok(step(PeerConnection::create(kLoopback)));
  auto seen = std::make_shared<Seen>();
  peer->on_ice_candidate([seen](std::optional<LocalCandidate> c) -> rt::Task<void> {
    seen->with([&] { seen->answerer_candidates.push_back(std::move(c)); });
    co_return;
  });
  peer->on_data_channel([seen](std::shared_ptr<DataChannel> channel) -> rt::Task<void> {
    seen->with([&] { seen->answerer_channel = channel; });
    channel->set_handlers(
        [seen](std::string message) -> rt::Task<void> {
          seen->with([&] { seen->at_answerer.push_back(std::move(message)); });
          co_return;
        },
        [seen]() -> rt::Task<void> {
          seen->with([&] { seen->answerer_channel_closed = true; });
          co_return;
        });
    co_return;
  });
  ok(step(peer->set_remote_description(SdpType::kOffer, offer["sdp"])));
  for (const RemoteCandidate& remote : candidate_inits_from_offer(offer["candidates"]))
    ok(step(peer->add_remote_candidate(remote)));
  ok(step(peer->set_local_description(SdpType::kAnswer, ok(step(peer->create_answer())))));
  step(rt::with_timeout(peer->gathering_complete(), 15s));
  nlohmann::json candidates = nlohmann::json::array();
  for (const auto& c : seen->with([&] { return seen->answerer_candidates; }))
    if (c) candidates.push_back(ice_candidate_json(*c));
  browser.tell(
      {{"answer",
        {{"sdp", step(peer->local_description()).value_or("")}, {"candidates", candidates}}}});
  ASSERT_EQ(browser.next(), (nlohmann::json{{"open", true}}));
  browser.tell({{"send", "ping"}});
  ASSERT_TRUE(
      step(eventually([&] { return seen->with([&] { return seen->at_answerer.size() == 1; }); })));

  browser.stop();
  ASSERT_TRUE(step(eventually([&] { return peer->state() == PeerState::kFailed; }, 180s)))
      << "the connection never failed";
  EXPECT_TRUE(step(
      eventually([&] { return seen->with([&] { return seen->answerer_channel_closed; }); }, 5s)))
      << "the channel was not reported closed";
  EXPECT_FALSE(seen->with([&] { return seen->answerer_channel->is_open(); }));
  step(peer->close());
}

TEST(PeerConnectionTest, RefusesWhatIsNoSessionDescription) {
  const auto outcome = rt::block_on(
      []() -> rt::Task<void> {
        auto peer = ok(co_await PeerConnection::create(kLoopback));
        for (const char* text : {"", "not a description", "v=0\r\n"}) {
          const Result<void> applied = co_await peer->set_remote_description(SdpType::kOffer, text);
          EXPECT_FALSE(applied.has_value()) << text;
        }
        EXPECT_FALSE((co_await peer->create_answer()).has_value()) << "no offer was applied";
        EXPECT_EQ(co_await peer->local_description(), std::nullopt);
        auto channel = ok(co_await peer->create_data_channel("vemo-read"));
        EXPECT_FALSE(channel->is_open());
        EXPECT_FALSE((co_await channel->send_text("too early")).has_value());
        co_await peer->close();
      }(),
      30s);
  EXPECT_EQ(outcome, std::optional<bool>(true));
}

TEST(PeerConnectionTest, CandidateLinesTakeTheTextWithOrWithoutItsPrefix) {
  EXPECT_EQ(candidate_line("candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host"),
            "a=candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host");
  EXPECT_EQ(candidate_line("1 1 UDP 2122252543 127.0.0.1 40000 typ host"),
            "a=candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host");
  EXPECT_EQ(candidate_line("candidate:"), std::nullopt);
  EXPECT_EQ(candidate_line(""), std::nullopt);
}

}  // namespace
}  // namespace vemo::direct::webrtc
