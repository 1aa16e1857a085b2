#include "direct/reply_budget.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

namespace vemo::direct {
namespace {

using namespace std::chrono_literals;
using Charge = ReplyBudget::Charge;

// A charge asked for on the run time; holds it once granted.
class Asking {
 public:
  Asking(const ReplyBudget& budget, std::size_t bytes)
      : state_(std::make_shared<State>()),
        task_(rt::spawn([state = state_, &budget, bytes]() -> rt::Task<void> {
          rt::Task<Charge> charging = budget.charge(bytes);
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

TEST(ReplyBudgetTest, ChargesWithinTheBudgetAreGrantedAtOnceAndGoBackWhenDropped) {
  ReplyBudget budget(100);
  {
    std::optional<Charge> a = rt::block_on(budget.charge(60), 5s);
    std::optional<Charge> b = rt::block_on(budget.charge(40), 5s);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(budget.charged(), 100u);
    Charge moved = std::move(*a);
    a.reset();
    EXPECT_EQ(budget.charged(), 100u) << "a moved charge is still held";
  }
  EXPECT_EQ(budget.charged(), 0u);
}

TEST(ReplyBudgetTest, AChargeThatDoesNotFitWaitsAndWaitersAreServedInOrder) {
  ReplyBudget budget(100);
  Asking first(budget, 70);
  ASSERT_TRUE(first.granted());
  Asking large(budget, 60);
  EXPECT_FALSE(large.granted(200ms));
  // 30 bytes would fit now, but the larger request asked first.
  Asking small(budget, 30);
  EXPECT_FALSE(small.granted(200ms));
  first.release();
  EXPECT_TRUE(large.granted());
  EXPECT_TRUE(small.granted());
  EXPECT_EQ(budget.charged(), 90u);
}

TEST(ReplyBudgetTest, GrowingNeverWaitsAndNeverPassesAWaiter) {
  ReplyBudget budget(100);
  Charge other = rt::block_on(budget.charge(40), 5s).value();
  Charge growing = budget.empty_charge();
  EXPECT_TRUE(growing.try_grow(50));
  EXPECT_TRUE(growing.try_grow(20)) << "already that large";
  EXPECT_FALSE(growing.try_grow(61));
  EXPECT_EQ(growing.bytes(), 50u);
  EXPECT_TRUE(growing.try_grow(60));
  Asking waiting(budget, 50);
  EXPECT_FALSE(waiting.granted(200ms));
  other = Charge();
  EXPECT_FALSE(growing.try_grow(70)) << "the freed room is kept for the waiter";
  EXPECT_EQ(growing.bytes(), 60u);
  growing = Charge();
  EXPECT_TRUE(waiting.granted());
  EXPECT_FALSE(Charge().try_grow(1)) << "a charge of no budget";
}

// A budget smaller than one answer would otherwise hold that answer up for ever.
TEST(ReplyBudgetTest, MoreThanTheWholeBudgetIsGrantedWhenNothingElseIsHeld) {
  ReplyBudget budget(100);
  Asking small(budget, 10);
  ASSERT_TRUE(small.granted());
  Asking huge(budget, 250);
  EXPECT_FALSE(huge.granted(200ms));
  small.release();
  EXPECT_TRUE(huge.granted());
  EXPECT_EQ(budget.charged(), 250u);
  huge.release();
  Charge alone = budget.empty_charge();
  EXPECT_TRUE(alone.try_grow(300));
}

TEST(ReplyBudgetTest, AWaiterThatGaveUpPassesItsRoomOn) {
  ReplyBudget budget(100);
  Asking holder(budget, 100);
  ASSERT_TRUE(holder.granted());
  Asking gone(budget, 80);
  EXPECT_FALSE(gone.granted(200ms));
  Asking next(budget, 50);
  gone.abort();
  EXPECT_FALSE(next.granted(200ms));
  holder.release();
  EXPECT_TRUE(next.granted());
  EXPECT_EQ(budget.charged(), 50u);
}

}  // namespace
}  // namespace vemo::direct
