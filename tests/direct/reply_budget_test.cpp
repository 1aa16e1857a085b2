#include "direct/reply_budget.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

namespace vemo::direct {
namespace {

using namespace std::chrono_literals;
using Charge = ReplyBudget::Charge;
using Share = ReplyBudget::Share;

// A charge asked for on the run time; holds it once granted.
class Asking {
 public:
  Asking(const Share& share, std::size_t bytes)
      : state_(std::make_shared<State>()),
        task_(rt::spawn([state = state_, share, bytes]() -> rt::Task<void> {
          rt::Task<Charge> charging = share.charge(bytes);
          Charge charge = co_await std::move(charging);
          std::lock_guard lock(state->mutex);
          state->charge = std::move(charge);
        })) {}

  // Whether the charge is granted within a short while.
  bool granted(rt::Clock::duration wait = 2s) {
    const auto deadline = rt::Clock::now() + wait;
    while (!task_.is_finished() && rt::Clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return task_.is_finished();
  }
  bool done() const { return task_.is_finished(); }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->charge.reset();
  }
  void abort() { task_.abort(); }

 private:
  struct State {
    std::mutex mutex;
    std::optional<Charge> charge;
  };
  std::shared_ptr<State> state_;
  rt::JoinHandle<void> task_;
};

Charge charged_now(const Share& share, std::size_t bytes) {
  std::optional<Charge> charge = rt::block_on(share.charge(bytes), 5s);
  if (!charge) throw std::runtime_error("a charge that fits was not granted at once");
  return std::move(*charge);
}

// Connections that each ask for the charges of one row, one after the other.
std::vector<std::unique_ptr<Asking>> ask_in_rows(
    ReplyBudget& budget, const std::vector<std::vector<std::size_t>>& rows) {
  std::vector<std::unique_ptr<Asking>> asked;
  for (const std::vector<std::size_t>& row : rows) {
    const Share share = budget.share();
    for (const std::size_t bytes : row) {
      asked.push_back(std::make_unique<Asking>(share, bytes));
      asked.back()->granted(100ms);
    }
  }
  return asked;
}

constexpr SmallAnswers kNoSmallAnswers{};

TEST(ReplyBudgetTest, ChargesGoBackWhenDroppedAndAMovedChargeIsStillHeld) {
  ReplyBudget budget(100, {.answer = 5, .per_connection = 10});
  const Share a = budget.share();
  const Share b = budget.share();
  {
    std::optional<Charge> first = charged_now(a, 50);
    Charge second = charged_now(b, 40);
    Charge small = charged_now(b, 5);
    EXPECT_EQ(budget.charged(), 95u);
    EXPECT_EQ(a.held(), 50u);
    EXPECT_EQ(b.held(), 45u);
    Charge moved = std::move(*first);
    first.reset();
    EXPECT_EQ(budget.charged(), 95u) << "a moved charge is still held";
  }
  EXPECT_EQ(budget.charged(), 0u);
  EXPECT_EQ(a.held(), 0u);
  EXPECT_EQ(b.held(), 0u);
}

// Readers that stall together, whatever they hold or wait for, leave a further reader's small
// answers room at once, up to its allowance; past it, its small answers wait like any other.
TEST(ReplyBudgetTest, SmallAnswersAreGrantedAtOnceWhateverOtherConnectionsHold) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::size_t>> stalled;  // each stalled connection's charges
  } cases[] = {
      {"two connections filling the budget", {{30, 20}, {30, 20}}},
      {"three connections filling the budget", {{20, 15}, {20, 15}, {20, 10}}},
      {"one answer above half", {{60}, {40}}},
      {"one answer of the whole budget, more waiting", {{100}, {30, 30}, {50}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyBudget budget(100, {.answer = 5, .per_connection = 10});
    const auto stalled = ask_in_rows(budget, c.stalled);
    const Share reader = budget.share();
    Asking list(reader, 5);
    Asking cover(reader, 5);
    EXPECT_TRUE(list.granted() && cover.granted());
  }
}

TEST(ReplyBudgetTest, TheAllowanceOfSmallAnswersIsBoundedPerConnection) {
  ReplyBudget budget(100, {.answer = 5, .per_connection = 10});
  Asking whole(budget.share(), 100);
  ASSERT_TRUE(whole.granted());
  const Share reader = budget.share();
  Asking first(reader, 5);
  Asking second(reader, 5);
  ASSERT_TRUE(first.granted() && second.granted());
  Asking third(reader, 1);
  EXPECT_FALSE(third.granted(200ms)) << "past its allowance, and not charged to the budget";
  EXPECT_TRUE(Asking(budget.share(), 5).granted()) << "another connection's allowance";
  whole.release();
  EXPECT_TRUE(third.granted());
}

// A connection that holds nothing gets room for its first answer beside connections that stall
// holding several: the last eighth of the budget is kept for first answers.
TEST(ReplyBudgetTest, AFirstAnswerFindsRoomBesideConnectionsHoldingSeveral) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::size_t>> stalled;
    std::size_t first_answer;
  } cases[] = {
      {"two connections", {{30, 20}, {30, 20}}, 12},
      {"three connections", {{20, 15}, {20, 15}, {15, 10}}, 12},
      {"one answer above half", {{60}, {20, 20}}, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyBudget budget(100, kNoSmallAnswers);
    const auto stalled = ask_in_rows(budget, c.stalled);
    EXPECT_LE(budget.charged(), 100u - c.first_answer);
    Asking first(budget.share(), c.first_answer);
    EXPECT_TRUE(first.granted());
  }
}

// A reader that stops taking its replies keeps what it holds. Holding several answers, it never
// gets past its share, and it is passed over, not waited for, so another connection's charges
// are still granted at once.
TEST(ReplyBudgetTest, AConnectionHoldsAtMostItsShareAndIsPassedOverAtIt) {
  ReplyBudget budget(100, kNoSmallAnswers);
  const Share stalled = budget.share();
  const Share other = budget.share();
  Asking first(stalled, 30);
  Asking second(stalled, 20);
  ASSERT_TRUE(first.granted() && second.granted());
  Asking third(stalled, 10);
  EXPECT_FALSE(third.granted(200ms)) << "past half the budget while holding two answers";

  Asking small(other, 5);
  EXPECT_TRUE(small.granted()) << "queued behind a connection at its share";
  Asking large(other, 30);
  EXPECT_TRUE(large.granted());
  EXPECT_EQ(budget.charged(), 85u);

  first.release();
  EXPECT_TRUE(third.granted()) << "its own room back, within its share again";
  EXPECT_EQ(stalled.held(), 30u);
}

// Room freed goes to the connections that wait, one charge each in turn, not to whoever asked
// first for all of it.
TEST(ReplyBudgetTest, FreedRoomGoesToTheWaitingConnectionsInTurn) {
  ReplyBudget budget(100, kNoSmallAnswers);
  const Share holder = budget.share();
  const Share a = budget.share();
  const Share b = budget.share();
  Asking whole(holder, 100);
  ASSERT_TRUE(whole.granted());
  Asking a1(a, 30);
  Asking a2(a, 30);
  Asking b1(b, 30);
  Asking b2(b, 30);
  EXPECT_FALSE(a1.granted(200ms) || a2.granted(0s) || b1.granted(0s) || b2.granted(0s));
  whole.release();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a1.done() + a2.done(), 1) << "the first connection took the second's turn";
  EXPECT_EQ(b1.done() + b2.done(), 1);
  EXPECT_EQ(budget.charged(), 60u);

  Asking& a_granted = a1.done() ? a1 : a2;
  Asking& a_waiting = a1.done() ? a2 : a1;
  a_granted.release();
  EXPECT_TRUE(a_waiting.granted());
}

// When the charge whose turn it is does not fit, the room freed meanwhile is kept for it: a
// smaller charge behind it, one that would fit, waits, and the turn's charge is served the
// moment its room is free.
TEST(ReplyBudgetTest, TheRoomFreedIsKeptForTheChargeWhoseTurnItIs) {
  ReplyBudget budget(100, kNoSmallAnswers);
  const Share x = budget.share();
  const Share y = budget.share();
  Asking x1(x, 50);
  Asking y1(y, 20);
  ASSERT_TRUE(x1.granted() && y1.granted());
  Asking large(budget.share(), 60);  // a newcomer's first answer: its turn comes first
  EXPECT_FALSE(large.granted(200ms));
  Asking behind(y, 10);
  EXPECT_FALSE(behind.granted(200ms)) << "took room kept for the turn ahead of it";
  x1.release();
  EXPECT_TRUE(large.granted()) << "its room is free, and it still waits";
  EXPECT_FALSE(behind.granted(200ms));
  large.release();
  EXPECT_TRUE(behind.granted());
}

// An answer above its connection's share, beside a connection that keeps a charge waiting: with
// room free, it is granted; the budget never sits with room and a charge that fits it waiting.
TEST(ReplyBudgetTest, AnAnswerAboveItsShareIsGrantedWhileAnotherConnectionKeepsAWaiter) {
  ReplyBudget budget(100, kNoSmallAnswers);
  const Share busy = budget.share();
  const Share large = budget.share();
  Asking b1(busy, 20);
  Asking b2(busy, 20);
  ASSERT_TRUE(b1.granted() && b2.granted());
  Asking b3(busy, 20);
  EXPECT_FALSE(b3.granted(200ms));
  Asking a(large, 60);
  EXPECT_TRUE(a.granted()) << "60 of 100 free, and the large answer waits";

  // Held up for a while, it is still served as soon as its room is free, however many charges
  // the busy connection keeps asking for meanwhile.
  Asking a2(large, 90);
  EXPECT_FALSE(a2.granted(200ms));
  a.release();
  std::vector<std::unique_ptr<Asking>> more;
  for (int round = 0; round < 10 && !a2.done(); ++round) {
    b1.release();
    b2.release();
    more.push_back(std::make_unique<Asking>(busy, 20));
    std::this_thread::sleep_for(20ms);
  }
  b3.release();
  for (auto& asked : more)
    asked->release();
  EXPECT_TRUE(a2.granted());
}

TEST(ReplyBudgetTest, GrowingNeverWaitsAndPassesNoWaiterOfItsOwnConnection) {
  ReplyBudget budget(100, {.answer = 5, .per_connection = 10});
  const Share a = budget.share();
  const Share b = budget.share();
  Charge growing = a.empty_charge();
  EXPECT_TRUE(growing.try_grow(4)) << "a small answer";
  EXPECT_TRUE(growing.try_grow(30)) << "outgrowing the allowance, into the budget";
  EXPECT_EQ(budget.charged(), 30u);
  EXPECT_TRUE(growing.try_grow(20)) << "already that large";
  Asking waiting(a, 40);
  EXPECT_FALSE(waiting.granted(200ms));
  EXPECT_FALSE(growing.try_grow(40)) << "its own connection's waiter comes first";
  EXPECT_EQ(growing.bytes(), 30u);

  Charge other = b.empty_charge();
  EXPECT_TRUE(other.try_grow(50)) << "held up by another connection's waiter at its share";
  growing = Charge();
  EXPECT_TRUE(waiting.granted());
  EXPECT_FALSE(Charge().try_grow(1)) << "a charge of no budget";
}

// One answer larger than a share, even than the whole budget, must still be served.
TEST(ReplyBudgetTest, OneAnswerPastTheShareIsGrantedToAConnectionHoldingNothingElse) {
  ReplyBudget budget(100, kNoSmallAnswers);
  const Share a = budget.share();
  const Share b = budget.share();
  Charge large = a.empty_charge();
  EXPECT_TRUE(large.try_grow(80)) << "past its share, but its only answer";
  Asking second(a, 10);
  EXPECT_FALSE(second.granted(200ms)) << "a second answer stays within the share";
  Asking small(b, 20);
  EXPECT_TRUE(small.granted());
  small.release();

  Asking huge(b, 250);
  EXPECT_FALSE(huge.granted(200ms));
  large = Charge();
  EXPECT_FALSE(huge.granted(200ms)) << "the first connection still holds its second answer";
  EXPECT_TRUE(second.done());
  second.release();
  EXPECT_TRUE(huge.granted()) << "alone, more than the whole budget";
  EXPECT_EQ(budget.charged(), 250u);
}

TEST(ReplyBudgetTest, AWaiterThatGaveUpPassesItsRoomOn) {
  ReplyBudget budget(100, kNoSmallAnswers);
  Asking holder(budget.share(), 100);
  ASSERT_TRUE(holder.granted());
  Asking gone(budget.share(), 40);
  EXPECT_FALSE(gone.granted(200ms));
  Asking next(budget.share(), 50);
  gone.abort();
  EXPECT_FALSE(next.granted(200ms));
  holder.release();
  EXPECT_TRUE(next.granted());
  EXPECT_EQ(budget.charged(), 50u);
}

// A connection that never holds a byte takes no place among those that share.
TEST(ReplyBudgetTest, AChargeOfNothingLeavesNoTraceInTheShares) {
  ReplyBudget budget(100, kNoSmallAnswers);
  { Charge nothing = charged_now(budget.share(), 0); }
  const Share b = budget.share();
  const Share c = budget.share();
  Charge held = charged_now(b, 5);
  Charge first = charged_now(c, 30);
  Asking second(c, 20);
  EXPECT_TRUE(second.granted()) << "a connection gone long ago still counts among the shares";
}

}  // namespace
}  // namespace vemo::direct
