// The async run time: tasks, panics at the task boundary, blocking waits, aborts and the waiting
// primitives.

#include "runtime/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/panic.hpp"

using namespace std::chrono_literals;
using vemo::rt::AsyncMutex;
using vemo::rt::block_on;
using vemo::rt::Clock;
using vemo::rt::make_channel;
using vemo::rt::Semaphore;
using vemo::rt::sleep_for;
using vemo::rt::spawn;
using vemo::rt::Task;

namespace {

// Records the panics that reach the hook while it is installed.
class PanicRecorder {
 public:
  // Saves the hook it replaces. The new hook may run on worker threads, so each message is
  // appended under mutex_.
  PanicRecorder() {
    previous_ = vemo::replace_panic_hook([this](const vemo::PanicInfo& info) {
      std::lock_guard lock(mutex_);
      messages_.push_back(info.message);
    });
  }
  // The hook captures this, so it must be swapped back before the recorder's members go.
  ~PanicRecorder() { vemo::replace_panic_hook(previous_); }
  // Returns a copy taken under the lock, safe to inspect while tasks may still report.
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
  vemo::PanicHook previous_;
};

// Finishes after the delay with value. With a delay of an hour, only an abort or a deadline ends
// it within a test.
Task<int> answer_after(std::chrono::milliseconds delay, int value) {
  co_await sleep_for(delay);
  co_return value;
}

TEST(Tasks, PanicEndsOnlyThatTaskAndTheRunTimeGoesOn) {
  PanicRecorder recorder;
  auto broken = spawn([]() -> Task<int> {
    co_await sleep_for(1ms);
    vemo::panic("the invariant broke");
  });
  // The outer optional comes from block_on and the inner one from join. An empty inner value means
  // the task ended without returning.
  EXPECT_EQ(block_on(broken.join()), std::optional<std::optional<int>>(std::optional<int>()));
  EXPECT_THAT(recorder.messages(), testing::ElementsAre("the invariant broke"));
  // A fresh task still runs and completes after the panic.
  EXPECT_EQ(block_on(answer_after(1ms, 7)), 7);
}

TEST(Tasks, OtherExceptionsAreReportedLikePanics) {
  PanicRecorder recorder;
  auto broken = spawn([]() -> Task<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("disk on fire");
  });
  // For a void task, join yields a bool, where false means the task did not complete.
  EXPECT_EQ(block_on(broken.join()), std::optional<bool>(false));
  // HasSubstr: the reported message contains the exception's text but may add to it.
  EXPECT_THAT(recorder.messages(), testing::ElementsAre(testing::HasSubstr("disk on fire")));
}

TEST(Tasks, JoinGivesTheValueAndFinishedIsSeen) {
  auto task = spawn(answer_after(5ms, 42));
  EXPECT_EQ(block_on(task.join()), std::optional<std::optional<int>>(42));
  EXPECT_TRUE(task.is_finished());
}

TEST(Tasks, AbortStopsASleepingTaskSilently) {
  PanicRecorder recorder;
  std::atomic<bool> woke = false;
  auto sleeper = spawn([&]() -> Task<void> {
    co_await sleep_for(1h);
    woke = true;
  });
  // Lets the task start and reach its hour-long sleep, so the abort hits a sleeping task.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sleeper.is_finished());
  sleeper.abort();
  // The task sleeps for an hour: only the abort can end it within the bound.
  EXPECT_EQ(block_on(sleeper.join(), 30s), std::optional<bool>(false));
  // The line after the sleep never ran, and the abort went past the panic hook.
  EXPECT_FALSE(woke);
  EXPECT_THAT(recorder.messages(), testing::IsEmpty());
}

// The abort may come before the task has run at all.
TEST(Tasks, AbortBeforeTheFirstAwaitStillStopsTheTask) {
  std::atomic<int> steps = 0;
  auto task = spawn([&]() -> Task<void> {
    ++steps;
    co_await sleep_for(1h);
    ++steps;
  });
  task.abort();
  EXPECT_EQ(block_on(task.join(), 5s), std::optional<bool>(false));
  // The task may have run up to its first await or not at all, but never past the sleep.
  EXPECT_LE(steps, 1);
}

// Only the task's own code, between any of its waits, finds the task current: never another
// task, never a plain thread.
TEST(Tasks, OnlyATasksOwnCodeFindsItCurrent) {
  // The task can learn its own handle only after spawn returns it, so the handle arrives through
  // this channel.
  auto handles = make_channel<vemo::rt::JoinHandle<bool>>();
  auto task = spawn([receiver = std::move(handles.second)]() mutable -> Task<bool> {
    // If the channel closed without a value, self is empty and the task returns false.
    const std::optional<vemo::rt::JoinHandle<bool>> self = co_await receiver.receive();
    // The sleep makes is_current be asked after a resumption, not only on first entry.
    co_await sleep_for(1ms);
    co_return self && self->is_current();
  });
  // other holds a copy of task's handle and asks from inside a different task.
  auto other = spawn([task]() -> Task<bool> {
    co_await sleep_for(1ms);
    co_return task.is_current();
  });
  // The test's own thread is not any task.
  EXPECT_FALSE(task.is_current());
  handles.first.send(task);
  EXPECT_EQ(block_on(task.join(), 5s), std::optional<std::optional<bool>>(true));
  EXPECT_EQ(block_on(other.join(), 5s), std::optional<std::optional<bool>>(false));
}

TEST(BlockOn, GivesTheValueOrNothingAtTheDeadline) {
  // A bound of 5s easily covers the 10ms task, so its value comes back.
  EXPECT_EQ(block_on(answer_after(10ms, 3), 5s), 3);

  const auto before = Clock::now();
  // The task cannot finish in 100ms, so block_on gives nullopt. The next check shows it waited the
  // whole bound.
  EXPECT_EQ(block_on(answer_after(1h, 3), 100ms), std::nullopt);
  const auto waited = Clock::now() - before;
  EXPECT_GE(waited, 100ms);
}

TEST(BlockOn, AbortsTheTaskWhoseDeadlinePassed) {
  // The shared flag is copied into the coroutine frame, so it stays valid however long the task
  // lives.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // A false result means the 20ms deadline passed before the task completed.
  EXPECT_FALSE(block_on(
      [](auto done) -> Task<void> {
        co_await sleep_for(300ms);
        *done = true;
      }(done),
      20ms));
  // Waits past the task's 300ms sleep. Had block_on not aborted it, done would now be true.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(*done);
}

TEST(BlockOn, RefusesToBlockAWorker) {
  PanicRecorder recorder;
  auto task = spawn([]() -> Task<void> {
    block_on(answer_after(1ms, 1));
    co_return;
  });
  // block_on inside a task ends that task as a panic would, with a message naming the worker
  // thread.
  EXPECT_EQ(block_on(task.join()), std::optional<bool>(false));
  EXPECT_THAT(recorder.messages(), testing::ElementsAre(testing::HasSubstr("worker thread")));
}

TEST(RunBlocking, RunsOffTheWorkersAndPassesPanicsOn) {
  const auto result = block_on([]() -> Task<bool> {
    // The closure reports whether it ran on a worker. It yields false, so run_blocking used
    // another thread.
    co_return co_await vemo::rt::run_blocking([] { return vemo::rt::on_worker_thread(); });
  }());
  EXPECT_EQ(result, std::optional<bool>(false));

  PanicRecorder recorder;
  const auto failed = block_on([]() -> Task<int> {
    // A panic in the blocking closure reaches the awaiting task, so block_on gives nullopt and the
    // hook sees it once.
    co_return co_await vemo::rt::run_blocking([]() -> int { vemo::panic("install broke"); });
  }());
  EXPECT_EQ(failed, std::nullopt);
  EXPECT_THAT(recorder.messages(), testing::ElementsAre("install broke"));
}

TEST(WithTimeout, GivesTheValueInTimeAndNothingAfter) {
  const auto in_time = block_on([]() -> Task<std::optional<int>> {
    // with_timeout yields the inner task's value when it finishes within the limit.
    co_return co_await vemo::rt::with_timeout(answer_after(5ms, 9), 5s);
  }());
  EXPECT_EQ(in_time, std::optional<std::optional<int>>(9));

  const auto late = block_on(
      []() -> Task<std::optional<int>> {
        // After 50ms with_timeout gives an empty optional. The outer 30s only guards against a
        // hang, hence an empty inner value inside the outer one.
        co_return co_await vemo::rt::with_timeout(answer_after(1h, 9), 50ms);
      }(),
      30s);
  EXPECT_EQ(late, std::optional<std::optional<int>>(std::optional<int>()));
}

TEST(WithTimeout, PassesAPanicThrough) {
  PanicRecorder recorder;
  const auto result = block_on([]() -> Task<bool> {
    co_return co_await vemo::rt::with_timeout(
        []() -> Task<void> {
          co_await sleep_for(1ms);
          // The panic is not turned into an empty result. It ends the enclosing task, so block_on
          // gives nullopt.
          vemo::panic("inside the limit");
        }(),
        5s);
  }());
  EXPECT_EQ(result, std::nullopt);
  EXPECT_THAT(recorder.messages(), testing::ElementsAre("inside the limit"));
}

TEST(AsyncMutex, SerialisesHoldersAndServesThemInOrder) {
  AsyncMutex mutex;
  std::atomic<int> inside = 0;
  std::atomic<int> most = 0;
  std::mutex order_mutex;
  std::vector<int> order;

  // Taken from the test thread and held, so every spawned task must queue behind it.
  auto first = block_on(mutex.lock());  // held while the others queue up
  ASSERT_TRUE(first);
  std::vector<vemo::rt::JoinHandle<void>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(spawn([&, i]() -> Task<void> {
      auto guard = co_await mutex.lock();
      const int now = ++inside;
      // Records the largest number of holders seen at once; 1 proves the lock excluded the others.
      most = std::max(most.load(), now);
      {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      }
      // Holding across a sleep gives a faulty lock the chance to admit a second holder.
      co_await sleep_for(2ms);
      --inside;
    }));
    // Each one queued before the next asks.
    const auto give_up = Clock::now() + 10s;
    // Waits, up to 10s, until task i has queued, so the queue order is 0 to 7.
    while (mutex.waiting() < static_cast<std::size_t>(i + 1) && Clock::now() < give_up)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(mutex.waiting(), static_cast<std::size_t>(i + 1));
  }
  // Releasing hands the lock to the queued tasks one at a time, in queue order.
  first->unlock();
  for (auto& t : tasks)
    EXPECT_EQ(block_on(t.join(), 10s), std::optional<bool>(true));
  EXPECT_EQ(most, 1);
  EXPECT_THAT(order, testing::ElementsAre(0, 1, 2, 3, 4, 5, 6, 7));
  // After all tasks finish, no guard remains, so the mutex is free.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, AnAbortedWaiterLeavesTheQueue) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  // The waiter queues because the test thread already holds the lock.
  auto waiter = spawn([&]() -> Task<void> { auto guard = co_await mutex.lock(); });
  const auto give_up = Clock::now() + 10s;
  while (mutex.waiting() == 0 && Clock::now() < give_up)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(mutex.waiting(), 1u);
  waiter.abort();
  EXPECT_EQ(block_on(waiter.join(), 5s), std::optional<bool>(false));
  // With the aborted waiter out of the queue, this unlock leaves the mutex free.
  held->unlock();
  // Had the aborted waiter been handed the lock, it would never come back.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(Semaphore, LimitsConcurrencyToItsPermits) {
  Semaphore permits(3);
  std::atomic<int> inside = 0;
  std::atomic<int> most = 0;
  std::vector<vemo::rt::JoinHandle<void>> tasks;
  for (int i = 0; i < 20; ++i) {
    tasks.push_back(spawn([&]() -> Task<void> {
      // acquire gives an empty permit when the semaphore is closed; such a task ends without
      // counting.
      auto permit = co_await permits.acquire();
      if (!permit) co_return;
      const int now = ++inside;
      int seen = most.load();
      // Raises most to now only if now is larger. A failed compare_exchange_weak reloads seen, so
      // the loop ends once most is at least now.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      co_await sleep_for(20ms);  // long enough for the others to be queued by then
      --inside;
    }));
  }
  for (auto& t : tasks)
    EXPECT_EQ(block_on(t.join(), 10s), std::optional<bool>(true));
  // With 20 tasks each holding for 20ms, the peak reaches exactly 3, and never more.
  EXPECT_EQ(most, 3);
  // Each permit was given back when its holder's permit object went.
  EXPECT_EQ(permits.available(), 3u);
}

TEST(Semaphore, CloseWakesWaitersWithNothing) {
  Semaphore permits(1);
  // Takes the only permit so the waiter has to wait.
  auto held = permits.try_acquire();
  ASSERT_TRUE(held);
  auto waiter = spawn([&]() -> Task<bool> { co_return (co_await permits.acquire()).has_value(); });
  // Gives the waiter time to queue before the close.
  std::this_thread::sleep_for(20ms);
  permits.close();
  EXPECT_EQ(block_on(waiter.join(), 5s), std::optional<std::optional<bool>>(false));
  // A closed semaphore refuses even try_acquire, although no permit is free anyway.
  EXPECT_FALSE(permits.try_acquire());
}

TEST(Channel, DeliversInOrderFromPlainThreadsThenCloses) {
  auto [sender, receiver] = make_channel<int>();
  // The producer owns its own copy of the sender.
  std::thread producer([s = sender] {
    for (int i = 0; i < 100; ++i)
      s.send(i);
  });
  { auto drop = std::move(sender); }
  // The loop ends when receive yields nullopt. That happens once the producer's copy, the last
  // sender, is gone and all 100 values are read.
  auto received = block_on(
      [](vemo::rt::Receiver<int> r) -> Task<std::vector<int>> {
        std::vector<int> got;
        while (auto value = co_await r.receive())
          got.push_back(*value);
        co_return got;
      }(std::move(receiver)),
      10s);
  producer.join();
  ASSERT_TRUE(received);
  ASSERT_EQ(received->size(), 100u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ((*received)[i], i);
}

TEST(Channel, ASendAfterTheReceiverWentIsDropped) {
  auto [sender, receiver] = make_channel<std::string>();
  // send reports true while a receiver exists.
  EXPECT_TRUE(sender.send("first"));
  { auto drop = std::move(receiver); }
  EXPECT_FALSE(sender.send("second"));
}

TEST(Channel, AWaitingReceiveCanBeBoundedByADeadline) {
  auto [sender, receiver] = make_channel<std::string>();
  // Nothing was sent, so the receive misses the 50ms bound. The receiver still works for the next
  // receive.
  EXPECT_EQ(block_on(receiver.receive(), 50ms), std::nullopt);
  // Sends after 20ms, well within the second receive's 5s bound.
  std::thread later([s = sender] {
    std::this_thread::sleep_for(20ms);
    s.send("http://127.0.0.1:1");
  });
  EXPECT_EQ(block_on(receiver.receive(), 5s),
            std::optional<std::optional<std::string>>("http://127.0.0.1:1"));
  later.join();
}

}  // namespace
