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

TEST(ReplyBudgetTest, ChargesGoBackWhenDroppedAndAMovedChargeIsStillHeld) {
  ReplyBudget budget(100);
  const Share a = budget.share();
  const Share b = budget.share();
  {
    std::optional<Charge> first = charged_now(a, 50);
    Charge second = charged_now(b, 50);
    EXPECT_EQ(budget.charged(), 100u);
    EXPECT_EQ(a.held(), 50u);
    Charge moved = std::move(*first);
    first.reset();
    EXPECT_EQ(budget.charged(), 100u) << "a moved charge is still held";
  }
  EXPECT_EQ(budget.charged(), 0u);
  EXPECT_EQ(a.held(), 0u);
}

// A reader that stops taking its replies keeps what it holds. Holding several answers, it never
// gets past its share, so another connection's reads still find room at once, even while the
// first one's further reads wait.
TEST(ReplyBudgetTest, AConnectionHoldsAtMostItsShareSoAnotherNeverQueuesBehindIt) {
  ReplyBudget budget(100);
  const Share stalled = budget.share();
  const Share other = budget.share();
  Asking first(stalled, 30);
  Asking second(stalled, 20);
  ASSERT_TRUE(first.granted() && second.granted());
  Asking third(stalled, 10);
  EXPECT_FALSE(third.granted(200ms)) << "past half the budget while holding two answers";

  Asking small(other, 5);
  EXPECT_TRUE(small.granted()) << "queued behind another connection's waiting charge";
  Asking large(other, 45);
  EXPECT_TRUE(large.granted());
  EXPECT_EQ(budget.charged(), 100u);

  first.release();
  EXPECT_TRUE(third.granted()) << "its own room back, within its share again";
  EXPECT_EQ(stalled.held(), 30u);
}

// Room freed goes to the connections that wait, one charge each in turn, not to whoever asked
// first for all of it.
TEST(ReplyBudgetTest, FreedRoomGoesToTheWaitingConnectionsInTurn) {
  ReplyBudget budget(100);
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

TEST(ReplyBudgetTest, GrowingNeverWaitsAndPassesNoWaiterOfItsOwnConnection) {
  ReplyBudget budget(100);
  const Share a = budget.share();
  const Share b = budget.share();
  Charge growing = a.empty_charge();
  EXPECT_TRUE(growing.try_grow(30));
  EXPECT_TRUE(growing.try_grow(20)) << "already that large";
  Asking waiting(a, 40);
  EXPECT_FALSE(waiting.granted(200ms));
  EXPECT_FALSE(growing.try_grow(40)) << "its own connection's waiter comes first";
  EXPECT_EQ(growing.bytes(), 30u);

  Charge other = b.empty_charge();
  EXPECT_TRUE(other.try_grow(50)) << "held up by another connection's waiter";
  EXPECT_FALSE(other.try_grow(51)) << "past its share with others waiting";
  growing = Charge();
  EXPECT_TRUE(waiting.granted());
  EXPECT_FALSE(Charge().try_grow(1)) << "a charge of no budget";
}

// One answer larger than a share, even than the whole budget, must still be served.
TEST(ReplyBudgetTest, OneAnswerPastTheShareIsGrantedToAConnectionHoldingNothingElse) {
  ReplyBudget budget(100);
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
  EXPECT_TRUE(second.granted());
  EXPECT_FALSE(huge.granted(200ms)) << "the first connection still holds its second answer";
  second.release();
  EXPECT_TRUE(huge.granted()) << "alone, more than the whole budget";
  EXPECT_EQ(budget.charged(), 250u);
}

TEST(ReplyBudgetTest, AWaiterThatGaveUpPassesItsRoomOn) {
  ReplyBudget budget(100);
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

}  // namespace
}  // namespace vemo::direct
