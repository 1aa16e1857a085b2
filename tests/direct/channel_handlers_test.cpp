// What the channel's message handler starts for a browser's requests, with a recording channel in
// place of the browser's.

#include "direct/channel_handlers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "direct_test_support.hpp"
#include "recording_channel.hpp"

namespace vemo::direct {
namespace {

using namespace std::chrono_literals;
using test::DirectHome;
using test::RecordingChannel;

class ChannelRequestsTest : public ::testing::Test {
 protected:
  ChannelRequestsTest() { slot_->channel = channel_; }

  void send_request(std::uint64_t id) {
    const std::string payload = nlohmann::json{{"id", id}, {"path", "/api/books"}}.dump();
    const bool handled = rt::block_on(
        on_channel_message(context_, introduction_, std::string("account-1"), payload), 10s);
    ASSERT_TRUE(handled);
  }

  // The ids of the replies sent so far, in order.
  std::vector<std::uint64_t> replied() const {
    std::vector<std::uint64_t> ids;
    for (const std::string& frame : channel_->sent())
      ids.push_back(nlohmann::json::parse(frame)["id"].get<std::uint64_t>());
    return ids;
  }

  // Waits until `count` replies have come, then a moment longer for any that should not.
  std::vector<std::uint64_t> replies_after(std::size_t count) const {
    const auto deadline = rt::Clock::now() + 30s;
    while (channel_->sent().size() < count && rt::Clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    return replied();
  }

  DirectHome home_;
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
  std::shared_ptr<ChannelSlot> slot_ = std::make_shared<ChannelSlot>();
  // Not authenticated: every request that gets a permit is answered 403 at once, without asking
  // anything of the reading server.
  RequestContext context_{
      .reader_url = "http://127.0.0.1:9",
      .reader_token = "t",
      .device = "d-1",
      .client = test::new_client(),
      .channel_slot = slot_,
      .authenticated = std::make_shared<std::atomic<bool>>(false),
      .sharing_active = std::make_shared<Sharing>(),
  };
  Introduction introduction_{.accounts = "http://127.0.0.1:9",
                             .device = "d-1",
                             .reader_url = "http://127.0.0.1:9",
                             .token = "t",
                             .reader_token = "t",
                             .client = test::new_client()};
};

// A reading page may ask for hundreds of covers or positions at once, and the page waits for a
// reply to each. What waits for a permit stays bounded, but a request past the bound is answered
// busy at once instead of being dropped unanswered; the whole run of them is one line. Once room
// frees, requests are taken again.
TEST_F(ChannelRequestsTest, EveryRequestIsAnsweredAndThoseBeyondTheBoundAreAnsweredBusy) {
  constexpr std::size_t kWaiting = kWaitingRequests.items;
  constexpr std::size_t kBeyond = 40;
  const std::string marker = test::fresh_marker("requests flood");

  // Every permit is busy, so each request waits.
  std::vector<rt::Semaphore::Permit> busy;
  while (auto permit = context_.request_permits->try_acquire())
    busy.push_back(std::move(*permit));
  ASSERT_EQ(busy.size(), kRequestPermits);
  for (std::uint64_t id = 0; id < kWaiting + kBeyond; ++id)
    send_request(id);

  // Those beyond the bound are answered before any permit is free.
  std::vector<std::uint64_t> ids = replies_after(kBeyond);
  std::vector<std::uint64_t> beyond(kBeyond);
  std::iota(beyond.begin(), beyond.end(), kWaiting);
  EXPECT_EQ(ids, beyond);
  for (const std::string& frame : channel_->sent()) {
    const auto reply = nlohmann::json::parse(frame);
    EXPECT_EQ(reply["body"], (nlohmann::json{{"body", R"({"error":"busy"})"}, {"status", 503}}));
  }

  busy.clear();
  ids = replies_after(kWaiting + kBeyond);
  // The run is told once it is over: here when the waiting ones have had their turn.
  const std::vector<std::string> lines = home_.messages_after(marker);
  EXPECT_THAT(lines, ::testing::Contains("requests: 40 answered busy, too many were waiting for a "
                                         "permit"));
  EXPECT_EQ(
      std::ranges::count_if(lines, [](const std::string& l) { return l.ends_with("permit"); }), 1);
  std::sort(ids.begin(), ids.end());
  std::vector<std::uint64_t> all(kWaiting + kBeyond);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(ids, all) << "each request has exactly one reply";

  send_request(5000);
  EXPECT_THAT(replies_after(all.size() + 1), ::testing::Contains(5000u));
}

// A connection that ended starts nothing more, and what it had waiting or running ends with it.
TEST_F(ChannelRequestsTest, ARequestOfAnEndedConnectionStartsNothing) {
  std::vector<rt::Semaphore::Permit> busy;
  while (auto permit = context_.request_permits->try_acquire())
    busy.push_back(std::move(*permit));
  const std::string marker = test::fresh_marker("connection ended");
  send_request(1);
  send_request(2);
  end_connection_requests(*context_.requests);
  EXPECT_THAT(home_.messages_after(marker),
              ::testing::ElementsAre(
                  "requests: 2 waiting dropped and 0 running cancelled, the connection ended"));
  send_request(3);
  busy.clear();
  std::this_thread::sleep_for(300ms);  // room for replies that should not come
  EXPECT_EQ(replied(), std::vector<std::uint64_t>());
  end_connection_requests(*context_.requests);
  EXPECT_EQ(home_.messages_after(marker).size(), 1u) << "the end is told once";
}

// The close of the browser's channel ends the connection. A later "vemo-read" channel that was
// adopted before that close was handled sits in the slot, where it could answer nothing: it is
// closed with the connection instead of being left open and silent.
TEST_F(ChannelRequestsTest, TheCloseEndsTheRequestsAndClosesALaterChannelInTheSlot) {
  auto channel_open = std::make_shared<std::atomic<bool>>(true);
  ASSERT_TRUE(rt::block_on(on_channel_close(slot_, channel_open, context_.requests), 10s));
  EXPECT_FALSE(channel_open->load());
  EXPECT_TRUE(context_.requests->has_ended());
  EXPECT_EQ(slot_->channel, nullptr);
  EXPECT_TRUE(channel_->closed()) << "the channel in the slot was left open";
}

// A channel whose sends take a moment, as the browser's do: a task that is to end stops there.
class PausingChannel final : public TextChannel {
 public:
  rt::Task<Result<void>> send_text(std::string text) override {
    co_await rt::sleep_for(1ms);
    rt::Task<Result<void>> sending = recorded_.send_text(std::move(text));
    co_return co_await std::move(sending);
  }
  std::vector<std::string> sent() const { return recorded_.sent(); }

 private:
  RecordingChannel recorded_;
};

// A request that finds this computer no longer shared turns sharing off for the whole start, and
// every connection's requests end with it, at once: here the connection's other read is
// cancelled, while the request that found it still gives its answer.
TEST(ChannelSharingTest, SharingFoundOverEndsTheOtherReadsAndItsFinderAnswers) {
  DirectHome home;
  test::ReadingServer reader;
  auto channel = std::make_shared<PausingChannel>();
  auto slot = std::make_shared<ChannelSlot>();
  slot->channel = channel;
  const RequestContext context{
      .reader_url = reader.url(),
      .reader_token = test::kReadingServerToken,
      .device = "d-1",
      .client = test::new_client(),
      .channel_slot = slot,
      .authenticated = std::make_shared<std::atomic<bool>>(true),
      .sharing_active = std::make_shared<Sharing>(),
  };
  const Introduction introduction{.accounts = "http://127.0.0.1:9",
                                  .device = "d-1",
                                  .reader_url = reader.url(),
                                  .token = "t",
                                  .reader_token = test::kReadingServerToken,
                                  .client = test::new_client()};
  const Sharing::Watch watch = end_requests_with_sharing(*context.sharing_active, context.requests);
  const auto handle = [&](std::uint64_t id, const std::string& path) {
    const std::string payload = nlohmann::json{{"id", id}, {"path", path}}.dump();
    ASSERT_TRUE(rt::block_on(
        on_channel_message(context, introduction, std::string("account-1"), payload), 10s));
  };
  const std::string marker = test::fresh_marker("sharing found over");

  handle(1, "/api/scan/s1/slow?size=1000000&seconds=30");
  ASSERT_TRUE(test::eventually([&] { return reader.answering() == 1; }, 10s));
  reader.stop_sharing();
  handle(2, "/api/books");
  EXPECT_TRUE(test::eventually([&] { return !channel->sent().empty(); }, 10s));
  EXPECT_TRUE(test::eventually(
      [&] {
        return ::testing::Value(home.messages_after(marker),
                                ::testing::Contains("requests: 0 waiting dropped and 1 running "
                                                    "cancelled, the connection ended"));
      },
      3s));
  EXPECT_TRUE(test::eventually([&] { return reader.answering() == 0; }, 10s));
  std::this_thread::sleep_for(300ms);  // room for a reply that should not come
  EXPECT_THAT(channel->sent(),
              ::testing::ElementsAre(
                  R"({"body":{"body":"{\"error\":\"sharing_off\"}","status":503},"id":2})"));
  EXPECT_FALSE(context.sharing_active->load());

  // Until the connection itself is closed, a later request is still told why nothing is read.
  handle(3, "/api/books");
  EXPECT_TRUE(test::eventually([&] { return channel->sent().size() == 2; }, 10s));
  EXPECT_THAT(channel->sent(),
              ::testing::ElementsAre(
                  ::testing::HasSubstr(R"("id":2})"),
                  R"({"body":{"body":"{\"error\":\"sharing_off\"}","status":503},"id":3})"));
}

}  // namespace
}  // namespace vemo::direct
