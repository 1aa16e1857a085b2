// A remote reader end to end on loopback: our own WebRTC peer plays the browser against the real
// offer handling, with the account-server stand-in and a reading-server stand-in.

#include "direct/handle_offer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <string>

#include "direct/proxy_request.hpp"
#include "direct/reply_framing.hpp"
#include "peer_process.hpp"
#include "remote_browser.hpp"
#include "webrtc/raw_bytes_sender.hpp"

namespace vemo::direct {
namespace {

using namespace std::chrono_literals;
using test::AccountServer;
using test::DirectHome;
using test::eventually;
using test::ReadingServer;
using test::RemoteBrowser;
using test::run;

void finish(rt::Task<void> task, rt::Clock::duration bound = 60s) {
  if (!rt::block_on(std::move(task), bound)) throw std::runtime_error("the task did not finish");
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 7 + i / 256) % 256);
  return bytes;
}

std::string from_base64(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=') break;
    value = (value << 6) | static_cast<unsigned>(kAlphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return out;
}

// One reply as the browser puts it together: a whole frame, or its pieces joined; or the failure
// frame.
struct Reply {
  int status = 0;
  std::string body;
  bool failed = false;
};

class RemoteReaderTest : public ::testing::Test {
 protected:
  RemoteReaderTest() : reader_(accounts_.url(), "mac-token") {
    accounts_.control("tokens", {{"mac-token", "account-1"},
                                 {"browser-token", "account-1"},
                                 {"stranger-token", "account-2"}});
    accounts_.control("hold", {{"seconds", 1}});
  }
  ~RemoteReaderTest() override { sharing_->end(); }

  // Offer, answer through the account server, candidates both ways, until the channel is open.
  void connect() {
    auto introduction = run(introduce_from_reader(reader_.url(), test::kReadingServerToken));
    ASSERT_TRUE(introduction.has_value());
    ASSERT_NO_FATAL_FAILURE(
        browser_.connect(accounts_, *introduction, sharing_, peers_, "offer-1"));
    ASSERT_TRUE(eventually([&] { return open_peer_count() == 1; }));
  }

  void send(const nlohmann::json& message) { browser_.send(message); }

  // The next message after those already taken.
  std::string next_message() {
    std::optional<std::string> message;
    const bool arrived = eventually([&] { return (message = browser_.take()).has_value(); });
    if (!arrived) throw std::runtime_error("no message came");
    return *message;
  }

  // The reply text of one request as the browser puts it together: the whole frame's nested
  // reply, or its pieces joined; nothing for the failure frame.
  std::optional<std::string> read_text(const std::string& path, std::uint64_t id) {
    send({{"id", id}, {"path", path}});
    std::string joined;
    for (;;) {
      const auto frame = nlohmann::json::parse(next_message());
      EXPECT_EQ(frame["id"], id) << frame.dump().substr(0, 200);
      if (frame.contains("error")) return std::nullopt;
      if (frame.contains("body")) return frame["body"].dump();
      joined += frame["data"].get<std::string>();
      if (frame["part"] == frame["of"]) return joined;
    }
  }

  Reply read(const std::string& path, std::uint64_t id) {
    const std::optional<std::string> text = read_text(path, id);
    if (!text) return {.failed = true};
    const auto reply = nlohmann::json::parse(*text);
    return {reply["status"].get<int>(), reply["body"].get<std::string>()};
  }

  std::size_t open_peer_count() {
    return run([](OpenPeers peers) -> rt::Task<std::size_t> {
      auto guard = co_await peers->mutex.lock();
      co_return peers->peers.size();
    }(peers_));
  }

  // The next message, or nothing once the connection has ended without one.
  std::optional<std::string> next_message_or_end() {
    std::optional<std::string> message;
    EXPECT_TRUE(eventually([&] {
      message = browser_.take();
      return message || browser_.offer_task_finished();
    }));
    return message;
  }

  bool offer_task_ended() {
    return eventually([&] { return browser_.offer_task_finished(); });
  }

  DirectHome home_;
  AccountServer accounts_;
  ReadingServer reader_;
  SharingFlag sharing_ = std::make_shared<Sharing>();
  OpenPeers peers_ = std::make_shared<OpenPeerList>();
  RemoteBrowser browser_;
};

TEST_F(RemoteReaderTest, AReaderOfThisAccountReadsJsonAndLargeFilesByteExact) {
  ASSERT_NO_FATAL_FAILURE(connect());
  send({{"hello", true}, {"token", "browser-token"}});
  EXPECT_EQ(next_message(), R"({"hello":true})");

  const Reply books = read("/api/books", 1);
  EXPECT_EQ(books.status, 200);
  EXPECT_EQ(books.body, R"({"books":[{"id":1,"title":"Ünder the \"Sea\""}]})");

  // Several megabytes travel Base64-encoded in many pieces and come back byte for byte.
  constexpr std::size_t kSize = 3'000'001;
  const Reply page = read("/api/scan/s1/pages/2?size=" + std::to_string(kSize), 2);
  EXPECT_EQ(page.status, 200);
  const auto carried = nlohmann::json::parse(page.body);
  EXPECT_EQ(carried["content_type"], "application/octet-stream");
  EXPECT_TRUE(from_base64(carried["body_b64"].get<std::string>()) == pattern(kSize));

  // Refused before the reading server sees them: a path that escapes the routes, and a redirect
  // that would lead out of them is answered as it is, not followed.
  EXPECT_EQ(read("/api/books/../../api/direct", 3).status, 400);
  const Reply moved = read("/api/book/moved", 4);
  EXPECT_EQ(moved.status, 302);
  const auto asked = reader_.requests();
  EXPECT_THAT(asked, ::testing::Not(::testing::Contains("/api/secret")));
  EXPECT_THAT(asked, ::testing::Contains("/api/book/moved"));

  EXPECT_THAT(home_.messages(), ::testing::IsSupersetOf({
                                    std::string("hello: this account"),
                                    std::string("request: /api/books -> 200, 49 bytes"),
                                    std::string("request: /api/books/../../api/direct refused, "
                                                "not a reading route"),
                                }));
}

// A book far larger than a few megabytes (a scanned comic, a large PDF) still reads whole.
TEST_F(RemoteReaderTest, ABookOfAHundredMegabytesReadsByteExact) {
  ASSERT_NO_FATAL_FAILURE(connect());
  send({{"hello", true}, {"token", "browser-token"}});
  EXPECT_EQ(next_message(), R"({"hello":true})");
  constexpr std::size_t kSize = 100'000'000;
  const std::optional<std::string> text =
      read_text("/api/scan/s1/pages/3?size=" + std::to_string(kSize), 1);
  ASSERT_TRUE(text.has_value()) << "the reply failed";
  const std::string bytes = pattern(kSize);
  std::string expected = R"({"body":"{\"body_b64\":\")";
  const std::size_t at = expected.size();
  expected.resize(at + 4 * ((kSize + 2) / 3));
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data() + at),
                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(kSize));
  expected += R"(\",\"content_type\":\"application/octet-stream\"}","status":200})";
  EXPECT_EQ(text->size(), expected.size()) << text->substr(0, 200);
  EXPECT_TRUE(*text == expected);
}

// A reading page asks for a few hundred covers or positions at once and waits for a reply to each.
TEST_F(RemoteReaderTest, EveryOneOfTwoHundredRequestsSentAtOnceIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(connect());
  send({{"hello", true}, {"token", "browser-token"}});
  EXPECT_EQ(next_message(), R"({"hello":true})");
  constexpr std::uint64_t kRequests = 200;
  for (std::uint64_t id = 1; id <= kRequests; ++id)
    send({{"id", id}, {"path", "/api/books"}});
  EXPECT_TRUE(browser_.wait_for(1 + kRequests, 60s)) << browser_.received().size() - 1;
  std::set<std::uint64_t> answered;
  for (const std::string& text : browser_.received()) {
    const auto frame = nlohmann::json::parse(text);
    if (!frame.contains("id")) continue;
    EXPECT_EQ(frame["body"]["status"], 200) << text;
    answered.insert(frame["id"].get<std::uint64_t>());
  }
  EXPECT_EQ(answered.size(), kRequests);
}

// A reader that asked for many large reads and closed its connection: what it had running is
// cancelled and what it had waiting dropped, so the reading server serves it no more.
TEST_F(RemoteReaderTest, AClosedReadersRequestsEndWithItsConnection) {
  ASSERT_NO_FATAL_FAILURE(connect());
  send({{"hello", true}, {"token", "browser-token"}});
  EXPECT_EQ(next_message(), R"({"hello":true})");
  const std::string marker = test::fresh_marker("closed reader");
  // Each answer would take half a minute to come.
  constexpr std::uint64_t kRequests = 40;
  const std::string path = "/api/scan/s1/slow?size=1000000&seconds=30";
  for (std::uint64_t id = 1; id <= kRequests; ++id)
    send({{"id", id}, {"path", path}});
  const auto answering = [&] { return reader_.answering(); };
  // Every request with a permit is at the reading server.
  ASSERT_TRUE(eventually([&] {
    return std::ranges::count(reader_.requests(), nlohmann::json(path)) ==
           static_cast<std::ptrdiff_t>(kRequestPermits);
  }));

  finish(browser_.channel().close());
  EXPECT_TRUE(offer_task_ended());
  EXPECT_TRUE(eventually([&] { return answering() == 0; }, 10s))
      << answering() << " answers still going out to a closed connection";
  const std::size_t asked = reader_.requests().size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(reader_.requests().size(), asked) << "asked the reading server after the close";
  EXPECT_THAT(home_.messages_after(marker),
              ::testing::Contains("requests: 24 waiting dropped and 16 running cancelled, the "
                                  "connection ended"));
}

// A hello waits for the account server, and what the browser sent behind it waits too. A browser
// that closed its channel meanwhile had its close handled only after those messages, so the
// requests among them started after the close and reached the reading server. The close is
// handled when it comes: nothing that waited behind the hello starts.
TEST_F(RemoteReaderTest, RequestsWaitingWhenTheChannelClosesNeverStart) {
  ASSERT_NO_FATAL_FAILURE(connect());
  send({{"hello", true}, {"token", "browser-token"}});
  EXPECT_EQ(next_message(), R"({"hello":true})");
  std::this_thread::sleep_for(500ms);  // the connection's watch has seen the channel open
  // From now on each hello is accepted, but only after two seconds.
  accounts_.route("/userinfo", {{"body", {{"sub", "account-1"}}}, {"delay", 2}});
  send({{"hello", true}, {"token", "browser-token"}});
  for (std::uint64_t id = 1; id <= kRequestPermits; ++id)
    send({{"id", id}, {"path", "/api/books"}});
  send({{"hello", true}, {"token", "browser-token"}});
  finish(browser_.channel().close());
  EXPECT_TRUE(offer_task_ended());
  std::this_thread::sleep_for(4500ms);  // past both helloes' waits
  EXPECT_THAT(reader_.requests(), ::testing::Not(::testing::Contains("/api/books")));
  EXPECT_TRUE(browser_.received().size() == 1) << "answered after the close";
}

// A browser that sends more than the 65,536 bytes the channel takes in one message: its channel is
// closed with one line, whatever the message's pieces, and nothing it sent after reaches the
// reading server.
TEST_F(RemoteReaderTest, AMessageAboveWhatTheChannelTakesClosesIt) {
  const test::RawBytesSender raw;
  ASSERT_NO_FATAL_FAILURE(connect());
  send({{"hello", true}, {"token", "browser-token"}});
  EXPECT_EQ(next_message(), R"({"hello":true})");
  std::this_thread::sleep_for(500ms);  // the connection's watch has seen the channel open
  const std::string marker = test::fresh_marker("message too large");
  // Grown to eight times the size, in the sender's stand-in (raw_bytes_sender.hpp).
  const std::string too_large = std::string("\x03") + "524288:" + R"({"id":1,"path":"/api/books"})";
  vemo::test::ok(test::run(browser_.channel().send_text(too_large)));
  // Refused when the close has come back already.
  test::run(browser_.channel().send_text(R"({"id":2,"path":"/api/books"})"));
  EXPECT_TRUE(offer_task_ended());
  EXPECT_THAT(home_.messages_after(marker),
              ::testing::ElementsAre(
                  "channel: closed, a message was larger than the 65536 bytes it takes"));
  EXPECT_THAT(reader_.requests(), ::testing::Not(::testing::Contains("/api/books")));
  EXPECT_TRUE(browser_.received().size() == 1) << "answered after the message";
}

// A browser may open "vemo-read" again on the same connection after closing it. The connection
// ended with its first channel, so the second one used to be taken and never answered; it is
// closed at once, and a browser that wants to read again makes a new offer.
TEST_F(RemoteReaderTest, AChannelOpenedAgainAfterTheFirstClosedIsClosed) {
  ASSERT_NO_FATAL_FAILURE(connect());
  send({{"hello", true}, {"token", "browser-token"}});
  EXPECT_EQ(next_message(), R"({"hello":true})");
  std::this_thread::sleep_for(500ms);  // the connection's watch has seen the channel open
  finish(browser_.channel().close());
  const std::shared_ptr<webrtc::DataChannel> again = browser_.open_channel("vemo-read");
  auto closed = std::make_shared<std::atomic<bool>>(false);
  again->set_handlers([](std::string) -> rt::Task<void> { co_return; },
                      [closed]() -> rt::Task<void> {
                        closed->store(true);
                        co_return;
                      });
  EXPECT_TRUE(eventually([&] { return closed->load(); }, 20s)) << "the second channel stays open";
  EXPECT_TRUE(offer_task_ended());
}

// The serve loop's shutdown turns sharing off, and a connection's requests end at that moment,
// not when its watch next looks: here the watch is held in its own look at /api/direct, answered
// only after 4.5 s, and would have seen the end seconds later.
TEST_F(RemoteReaderTest, ReadsEndTheMomentSharingEnds) {
  ASSERT_NO_FATAL_FAILURE(connect());
  send({{"hello", true}, {"token", "browser-token"}});
  EXPECT_EQ(next_message(), R"({"hello":true})");
  const std::string marker = test::fresh_marker("sharing ends");
  const std::string path = "/api/scan/s1/slow?size=1000000&seconds=30";
  for (std::uint64_t id = 1; id <= kRequestPermits; ++id)
    send({{"id", id}, {"path", path}});
  ASSERT_TRUE(eventually([&] {
    return std::ranges::count(reader_.requests(), nlohmann::json(path)) ==
           static_cast<std::ptrdiff_t>(kRequestPermits);
  }));
  reader_.delay_direct(4.5);
  const auto looks = [&] {
    return std::ranges::count(reader_.requests(), nlohmann::json("/api/direct"));
  };
  const auto looked = looks();
  ASSERT_TRUE(eventually([&] { return looks() > looked; }, 10s)) << "the watch did not look";

  sharing_->end();
  const std::string ended =
      "requests: 0 waiting dropped and 16 running cancelled, the connection ended";
  EXPECT_TRUE(eventually(
      [&] { return ::testing::Value(home_.messages_after(marker), ::testing::Contains(ended)); },
      3s));
  EXPECT_TRUE(eventually([&] { return reader_.answering() == 0; }, 10s));
}

// A reader that vanishes without a word (its process stopped) while its reads go on: its
// answers wait for room in a send queue that no longer drains, until its connection fails once
// its connectivity checks go unanswered, about a minute later. Then its requests end and their
// room is free again.
TEST_F(RemoteReaderTest, AVanishedReadersRequestsEndWhenItsConnectionFails) {
  auto introduction = run(introduce_from_reader(reader_.url(), test::kReadingServerToken));
  ASSERT_TRUE(introduction.has_value());
  test::PeerProcess browser;
  nlohmann::json offer = browser.next()["offer"];
  offer["id"] = "vanishing";
  const rt::JoinHandle<void> task =
      rt::spawn(handle_offer(*introduction, offer, sharing_, peers_, test::kLoopbackPeer));
  nlohmann::json answer;
  ASSERT_TRUE(eventually([&] {
    for (const auto& text : accounts_.control("answers")) {
      const auto posted = nlohmann::json::parse(text.get<std::string>());
      if (posted["payload"]["id"] == "vanishing") answer = posted["payload"];
    }
    return !answer.is_null();
  }));
  browser.tell({{"answer", answer}});
  ASSERT_EQ(browser.next(), (nlohmann::json{{"open", true}}));
  browser.tell({{"send", nlohmann::json{{"hello", true}, {"token", "browser-token"}}.dump()}});
  ASSERT_EQ(browser.next(), (nlohmann::json{{"message", R"({"hello":true})"}}));
  const std::string marker = test::fresh_marker("vanished reader");
  // Each reply is several times what the send queue takes before a send waits.
  const std::string path = "/api/scan/s1/pages/1?size=8000000";
  constexpr std::uint64_t kRequests = kRequestPermits + 4;
  for (std::uint64_t id = 1; id <= kRequests; ++id)
    browser.tell({{"send", nlohmann::json{{"id", id}, {"path", path}}.dump()}});
  ASSERT_TRUE(eventually([&] {
    return std::ranges::count(reader_.requests(), nlohmann::json(path)) >=
           static_cast<std::ptrdiff_t>(kOpenTransfers);
  }));
  browser.stop();
  EXPECT_TRUE(eventually([&] { return reader_.answering() > 0; }, 10s))
      << "no answer waits for the vanished reader";

  const auto ended = [&] {
    constexpr std::string_view kEnd = " running cancelled, the connection ended";
    return std::ranges::any_of(home_.messages_after(marker), [&](const std::string& line) {
      return line.starts_with("requests: ") && line.ends_with(kEnd);
    });
  };
  EXPECT_TRUE(eventually(ended, 180s)) << ::testing::PrintToString(home_.messages_after(marker));
  EXPECT_TRUE(eventually([&] { return reader_.answering() == 0; }, 3s))
      << "the vanished reader's answers still hold the reading server";
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }, 10s));
  EXPECT_EQ(open_peer_count(), 0u);
}

TEST_F(RemoteReaderTest, AReaderOfAnotherAccountIsRefusedAndReadsNothing) {
  ASSERT_NO_FATAL_FAILURE(connect());
  send({{"hello", true}, {"token", "stranger-token"}});
  EXPECT_EQ(next_message(), R"({"error":"not_this_account"})");
  const Reply refused = read("/api/books", 7);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"not_authenticated"})");
  EXPECT_THAT(
      home_.messages(),
      ::testing::IsSupersetOf({
          std::string(R"(hello: refused (browser Some("account-2"), this Mac Some("account-1")))"),
          std::string("request: /api/books refused, not authenticated"),
      }));
  EXPECT_THAT(reader_.requests(), ::testing::Not(::testing::Contains("/api/books")));
}

// The request's own check of /api/direct and the connection's watch race to see sharing end:
// either the request is answered 503 and sharing ends for the whole start, or the watch ends the
// connection first. Both end the connection; the proxy's side is pinned in proxy_request_test.
TEST_F(RemoteReaderTest, SharingTurnedOffEndsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(connect());
  send({{"hello", true}, {"token", "browser-token"}});
  EXPECT_EQ(next_message(), R"({"hello":true})");
  reader_.stop_sharing();
  send({{"id", 1}, {"path", "/api/books"}});
  const std::optional<std::string> reply = next_message_or_end();
  if (reply) {
    EXPECT_EQ(*reply, R"({"body":{"body":"{\"error\":\"sharing_off\"}","status":503},"id":1})");
    EXPECT_FALSE(sharing_->load());
  }
  EXPECT_TRUE(offer_task_ended());
  EXPECT_EQ(open_peer_count(), 0u);
}

TEST_F(RemoteReaderTest, TheBrowserClosingItsChannelTearsTheConnectionDown) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // The hello's answer shows that this side has adopted the channel. The connection's watch
  // looks for an open channel every 100 ms; one that opened and closed between two looks is
  // noticed only when the wait for a channel gives up.
  send({{"hello", true}, {"token", "browser-token"}});
  EXPECT_EQ(next_message(), R"({"hello":true})");
  std::this_thread::sleep_for(500ms);
  finish(browser_.channel().close());
  EXPECT_TRUE(offer_task_ended());
  EXPECT_EQ(open_peer_count(), 0u);
  EXPECT_TRUE(sharing_->load());
}

// The answer goes on as it comes, so its first pieces are out when the reading server dies. The
// reply ends there: with the failure frame, or with the connection, when the connection's watch
// finds this computer no longer readable first. Either way no reply comes whole.
TEST_F(RemoteReaderTest, AReadingServerKilledMidAnswerEndsTheReplyAndNothingHangs) {
  ASSERT_NO_FATAL_FAILURE(connect());
  send({{"hello", true}, {"token", "browser-token"}});
  EXPECT_EQ(next_message(), R"({"hello":true})");
  send({{"id", 1}, {"path", "/api/scan/s1/cut?size=2000000"}});
  std::optional<std::string> last;
  while (const auto frame = next_message_or_end()) {
    const auto parsed = nlohmann::json::parse(*frame);
    last = *frame;
    if (!parsed.contains("data") || parsed["id"] != 1) break;
    ASSERT_LT(parsed["part"], parsed["of"]) << "the last piece of a reply from half an answer";
  }
  if (last && !nlohmann::json::parse(*last).contains("data")) {
    EXPECT_EQ(*last, failure_frame(1));
    // With the reading server gone this computer is no longer readable: sharing ends, and so
    // does the connection — possibly before the next request is read.
    send({{"id", 2}, {"path", "/api/books"}});
    if (const auto after = next_message_or_end()) {
      EXPECT_EQ(*after, R"({"body":{"body":"{\"error\":\"sharing_off\"}","status":503},"id":2})");
    }
  }
  EXPECT_TRUE(offer_task_ended());
  EXPECT_EQ(open_peer_count(), 0u);
}

// An offer after sharing ended gets a peer connection that is closed at once, and no answer.
TEST_F(RemoteReaderTest, AnOfferAfterSharingEndedIsNeverAnswered) {
  auto introduction = run(introduce_from_reader(reader_.url(), test::kReadingServerToken));
  ASSERT_TRUE(introduction.has_value());
  sharing_->end();
  finish(handle_offer(*introduction, {{"sdp", "v=0"}}, sharing_, peers_, test::kLoopbackPeer));
  EXPECT_EQ(open_peer_count(), 0u);
  EXPECT_EQ(accounts_.control("answers"), nlohmann::json::array());
  EXPECT_EQ(accounts_.requests(), nlohmann::json::array()) << "not even the account id";
}

}  // namespace
}  // namespace vemo::direct
