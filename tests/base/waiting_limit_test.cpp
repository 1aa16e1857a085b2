#include "base/waiting_limit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vemo {
namespace {

// Which of a row of claims fit, with every earlier claim still held.
TEST(WaitingLimitTest, AClaimFitsWithinBothBounds) {
  struct Case {
    std::string what;
    WaitingLimit::Bounds bounds;
    std::vector<std::size_t> sizes;
    std::vector<bool> fit;
  };
  const std::vector<Case> cases = {
      {"the item count", {.items = 2, .bytes = 100}, {1, 1, 1}, {true, true, false}},
      {"bytes up to the bound exactly",
       {.items = 9, .bytes = 100},
       {60, 40, 1},
       {true, true, false}},
      {"one byte past it", {.items = 9, .bytes = 100}, {60, 41}, {true, false}},
      // Nothing could ever be let in otherwise; the next one finds the bytes spent.
      {"an oversized item while nothing waits",
       {.items = 9, .bytes = 100},
       {150, 1},
       {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto limit = WaitingLimit::make(c.bounds);
    std::vector<WaitingLimit::Claim> held;
    std::vector<bool> fit;
    for (const std::size_t size : c.sizes) {
      auto claim = limit->claim(size);
      fit.push_back(claim.has_value());
      if (claim) held.push_back(std::move(*claim));
    }
    EXPECT_EQ(fit, c.fit);
  }
}

// Room that frees up during a run is not handed out again at once: the run goes on until every
// earlier claim has ended, and then it is reported once, with its count.
TEST(WaitingLimitTest, ARunOfRefusalsLastsUntilEverythingWaitingIsDoneAndIsReportedOnce) {
  std::vector<std::size_t> reports;
  std::shared_ptr<WaitingLimit> limit;
  limit = WaitingLimit::make({.items = 2, .bytes = 100}, [&](std::size_t dropped) {
    reports.push_back(dropped);
    // Called outside the lock: the report may claim at once.
    EXPECT_TRUE(limit->claim(1).has_value());
  });
  auto first = limit->claim(1);
  auto second = limit->claim(1);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(limit->claim(1));
  first.reset();
  EXPECT_FALSE(limit->claim(1)) << "one place is free, but the run goes on";
  EXPECT_TRUE(reports.empty());
  second.reset();
  EXPECT_EQ(reports, std::vector<std::size_t>{2});

  auto again = limit->claim(1);
  EXPECT_TRUE(again.has_value());
  again.reset();
  EXPECT_EQ(reports, std::vector<std::size_t>{2}) << "no drops, no report";
}

// Items answered when refused need not wait for a run to drain: only what does not fit is refused,
// and a run ends, and is reported, at the next item let in.
TEST(WaitingLimitTest, RefusingWhatDoesNotFitTakesFreedRoomAtOnce) {
  std::vector<std::size_t> reports;
  const auto limit = WaitingLimit::make(
      {.items = 2, .bytes = 100}, [&](std::size_t refused) { reports.push_back(refused); },
      WaitingLimit::Refusing::kWhatDoesNotFit);
  auto first = limit->claim(1);
  auto second = limit->claim(60);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(limit->claim(1));
  first.reset();
  EXPECT_FALSE(limit->claim(50)) << "bytes still bound it";
  EXPECT_TRUE(reports.empty());
  auto third = limit->claim(40);
  EXPECT_TRUE(third.has_value()) << "freed room is taken again at once";
  EXPECT_EQ(reports, std::vector<std::size_t>{2});
  second.reset();
  third.reset();
  EXPECT_EQ(reports, std::vector<std::size_t>{2}) << "the run was told once";
}

}  // namespace
}  // namespace vemo
