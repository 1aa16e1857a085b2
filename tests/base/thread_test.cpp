/*
 * Tests the thread helpers. `run_and_join` runs a callable on a new thread with a chosen stack
 * size and name, then joins it. Its result has two layers: the outer one holds an error text when
 * the thread could not be created, and the inner one is empty when the callable panicked or threw.
 * `HookRecorder` installs a panic hook for one test and puts the previous hook back afterwards.
 * With it, the tests check that panics reach the hook with their message, and that other
 * exceptions arrive prefixed with "uncaught exception: ". They cover detached `spawn_thread`
 * workers and `run_or_exit_on_panic`, which ends the process with status 101.
 */
#include "base/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "base/panic.hpp"

namespace vemo {
namespace {

// Captures panics reported through the hook chain for the length of a test.
class HookRecorder {
 public:
  HookRecorder() {
    // Keeps the hook that was active before so the destructor can restore it; without that, later
    // tests would report into a destroyed recorder.
    previous_ = replace_panic_hook([this](const PanicInfo& info) {
      std::lock_guard lock(mutex_);
      messages_.push_back(info.message);
      changed_.notify_all();
    });
  }
  ~HookRecorder() { replace_panic_hook(std::move(previous_)); }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Waits (bounded, so a fault fails instead of hanging) until a panic has been reported.
  std::vector<std::string> wait_for_one() {
    std::unique_lock lock(mutex_);
    // The predicate also covers a panic reported before the wait starts and spurious wakeups;
    // after 30 seconds it returns whatever was recorded, so the comparison fails instead.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !messages_.empty(); });
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
  PanicHook previous_;
};

TEST(RunAndJoin, ReturnsTheValueFromABigStack) {
  // 8 MiB stack: a 4 MiB local would overflow the usual 2 MiB one.
  auto result = run_and_join<int>(
      [] {
        // `volatile` forces the writes and reads at both ends to happen, so the compiler cannot
        // shrink or drop the 4 MiB array.
        volatile char big[4 * 1024 * 1024];
        big[0] = 1;
        big[sizeof big - 1] = 2;
        return big[0] + big[sizeof big - 1];
      },
      ThreadOptions{8 * 1024 * 1024, "test-thread"});
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, 3);
}

TEST(RunAndJoin, APanicEndsOnlyThatThreadAndRunsTheHook) {
  HookRecorder recorder;
  auto result =
      run_and_join<int>([]() -> int { panic("broken invariant"); }, ThreadOptions{1024 * 1024, ""});
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(recorder.messages(), std::vector<std::string>{"broken invariant"});
}

TEST(RunAndJoin, ReportsAThreadThatCannotBeCreated) {
  // A stack size of 2^60 bytes cannot be allocated, so thread creation fails and the outer result
  // carries a non-empty error instead of a value.
  auto result = run_and_join([] {}, ThreadOptions{std::size_t{1} << 60, ""});
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().empty());
}

TEST(SpawnThread, DetachedThreadRunsAndPanicsAlone) {
  HookRecorder recorder;
  ASSERT_TRUE(spawn_thread([] { panic("worker gave up"); }));
  // The panic is reported while this thread keeps running.
  EXPECT_EQ(recorder.wait_for_one(), std::vector<std::string>{"worker gave up"});
}

TEST(SpawnThread, AnyOtherExceptionEndsOnlyThatThreadToo) {
  HookRecorder recorder;
  ASSERT_TRUE(spawn_thread([] { throw std::runtime_error("disk said no"); }));
  EXPECT_EQ(recorder.wait_for_one(), std::vector<std::string>{"uncaught exception: disk said no"});

  auto joined = run_and_join<int>([]() -> int { throw 42; }, ThreadOptions{1024 * 1024, ""});
  ASSERT_TRUE(joined.has_value());
  EXPECT_FALSE(joined->has_value());
}

TEST(RunOrExitOnPanic, EndsTheProcessWithStatus101) {
  EXPECT_EXIT(run_or_exit_on_panic([] { panic("main gave up"); }), testing::ExitedWithCode(101),
              "main gave up");
  EXPECT_EXIT(run_or_exit_on_panic([] { throw std::logic_error("not a panic"); }),
              testing::ExitedWithCode(101), "uncaught exception: not a panic");
}

}  // namespace
}  // namespace vemo
