// A remote reader that floods its connection, beside one that reads as it should, both through the
// real offer handling on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "remote_browser.hpp"

namespace vemo::direct {
namespace {

using namespace std::chrono_literals;
using test::AccountServer;
using test::DirectHome;
using test::ReadingServer;
using test::RemoteBrowser;
using test::run;

class FloodingReaderTest : public ::testing::Test {
 protected:
  FloodingReaderTest() : reader_(accounts_.url(), "mac-token") {
    accounts_.control("tokens", {{"mac-token", "account-1"}, {"browser-token", "account-1"}});
  }
  ~FloodingReaderTest() override { sharing_->end(); }

  DirectHome home_;
  AccountServer accounts_;
  ReadingServer reader_;
  SharingFlag sharing_ = std::make_shared<Sharing>();
  OpenPeers peers_ = std::make_shared<OpenPeerList>();
  RemoteBrowser flooder_;
  RemoteBrowser reader_browser_;
};

// A hello is handled whole before the next message is looked at, so while one waits for the
// account server, everything behind it waits too. A browser that sent hundreds of large hellos
// then had them all kept in memory and answered one by one. Now at most 1,024 messages or 1 MiB
// wait per connection; what comes on top is dropped, reported by one line for the whole run; and
// the other connection is served meanwhile. The flood is a few times the bound, and small enough
// to be sent well within the first hello's wait on a busy machine.
TEST_F(FloodingReaderTest, WhatAFloodingPeerHasWaitingIsBoundedAndOthersAreServedMeanwhile) {
  constexpr std::size_t kFlood = 60;
  constexpr std::size_t kPadding = 60'000;
  constexpr std::size_t kMostWaiting =
      std::min(webrtc::kWaitingMessages.items, webrtc::kWaitingMessages.bytes / kPadding);
  const std::string marker = test::fresh_marker("flooding reader");

  const auto introduction = run(introduce_from_reader(reader_.url(), test::kReadingServerToken));
  ASSERT_TRUE(introduction.has_value());
  ASSERT_NO_FATAL_FAILURE(flooder_.connect(accounts_, *introduction, sharing_, peers_, "flood"));
  ASSERT_NO_FATAL_FAILURE(
      reader_browser_.connect(accounts_, *introduction, sharing_, peers_, "reader"));
  reader_browser_.send({{"hello", true}, {"token", "browser-token"}});
  ASSERT_TRUE(reader_browser_.wait_for(1));

  // The flooder's first hello holds its connection's messages until the account check gives up.
  accounts_.route("/userinfo", {{"hang", true}});
  const nlohmann::json hello = {
      {"hello", true}, {"token", "browser-token"}, {"padding", std::string(kPadding, 'x')}};
  for (std::size_t i = 0; i < kFlood; ++i)
    flooder_.send(hello);

  reader_browser_.send({{"id", 1}, {"path", "/api/books"}});
  ASSERT_TRUE(reader_browser_.wait_for(2, 20s));
  EXPECT_THAT(reader_browser_.received()[1], ::testing::HasSubstr(R"("status":200)"));
  EXPECT_TRUE(flooder_.received().empty()) << "served while the flooder's first hello waits";

  accounts_.route("/userinfo", nullptr);
  const std::string dropped_line_end = " messages dropped, too many were waiting";
  const auto dropped_line = [&]() -> std::optional<std::string> {
    for (const std::string& line : home_.messages_after(marker))
      if (line.ends_with(dropped_line_end)) return line;
    return std::nullopt;
  };
  EXPECT_TRUE(test::eventually(
      [&] { return dropped_line() || flooder_.received().size() == kFlood; }, 40s));
  std::this_thread::sleep_for(500ms);  // room for replies that should not come

  const std::size_t answered = flooder_.received().size();
  EXPECT_GE(answered, 1u);
  EXPECT_LE(answered, kMostWaiting) << "the first hello and those that waited behind it";
  EXPECT_EQ(dropped_line(), "channel: " + std::to_string(kFlood - answered) + dropped_line_end);
  EXPECT_EQ(std::ranges::count_if(
                home_.messages_after(marker),
                [&](const std::string& line) { return line.ends_with(dropped_line_end); }),
            1);
}

}  // namespace
}  // namespace vemo::direct
