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
      .sharing_active = std::make_shared<std::atomic<bool>>(true),
  };
  Introduction introduction_{.accounts = "http://127.0.0.1:9",
                             .device = "d-1",
                             .reader_url = "http://127.0.0.1:9",
                             .token = "t",
                             .reader_token = "t",
                             .client = test::new_client()};
};

// A browser that sends requests much faster than they are served used to have every one of them
// kept waiting for a permit, each with its task; now at most 64 wait, what comes on top is
// dropped, and the whole run of drops is one line. Once the waiting ones have run, requests are
// taken again.
TEST_F(ChannelRequestsTest, RequestsWaitingForAPermitAreBoundedAndARunOfDropsIsOneLine) {
  constexpr std::size_t kWaiting = kWaitingRequests.items;
  constexpr std::size_t kFlood = kWaiting + 40;
  const std::string marker = test::fresh_marker("requests flood");

  // Every permit is busy, so each request waits.
  std::vector<rt::Semaphore::Permit> busy;
  while (auto permit = context_.request_permits->try_acquire())
    busy.push_back(std::move(*permit));
  ASSERT_EQ(busy.size(), kRequestPermits);
  for (std::uint64_t id = 0; id < kFlood; ++id)
    send_request(id);
  busy.clear();

  std::vector<std::uint64_t> ids = replies_after(kWaiting);
  ASSERT_EQ(ids.size(), kWaiting);
  std::sort(ids.begin(), ids.end());
  std::vector<std::uint64_t> first(kWaiting);
  std::iota(first.begin(), first.end(), 0);
  EXPECT_EQ(ids, first) << "the first ones waited, the rest were dropped";
  EXPECT_THAT(home_.messages_after(marker),
              ::testing::Contains("requests: 40 dropped, too many were waiting for a permit"));
  EXPECT_EQ(std::ranges::count_if(home_.messages_after(marker),
                                  [](const std::string& line) { return line.ends_with("permit"); }),
            1);

  send_request(1000);
  EXPECT_THAT(replies_after(kWaiting + 1), ::testing::Contains(1000u));
}

}  // namespace
}  // namespace vemo::direct
