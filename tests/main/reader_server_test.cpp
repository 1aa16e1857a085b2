/*
 * Tests ReaderServer, which holds the reader server's child process in a slot reached only through
 * with_child under a lock, and the helpers around it. exit_description names how a process ended;
 * wait_for_server_exit calls a state getter after each pause and reports a server that stopped by
 * itself; stop_server ends the child and empties the slot. Each child is a /bin/sh script, so a
 * case controls its exit code, signal and timing.
 */
#include "main/reader_server.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace vemo::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A spawn failure throws, so the test errors out instead of running without a child.
rt::Child start_shell(const std::string& script) {
  auto child = rt::spawn_process({.program = "/bin/sh", .args = {"-c", script}});
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

// Whether the slot still holds a child, read under the slot's lock.
bool holds_child(ReaderServer& state) {
  return state.with_child([](std::optional<rt::Child>& slot) { return slot.has_value(); });
}

TEST(ReaderServerState, TheSlotIsReachedOnlyUnderTheLock) {
  ReaderServer state(start_shell("exit 0"));
  std::promise<void> release;
  std::promise<void> first_inside;
  std::thread first([&] {
    state.with_child([&](std::optional<rt::Child>&) {
      first_inside.set_value();
      release.get_future().wait();
    });
  });
  // first now holds the lock until release is set; second must stay blocked throughout the 50 ms
  // sleep.
  first_inside.get_future().wait();
  std::atomic<bool> second_inside = false;
  std::thread second(
      [&] { state.with_child([&](std::optional<rt::Child>&) { second_inside = true; }); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second_inside);
  release.set_value();
  first.join();
  second.join();
  EXPECT_TRUE(second_inside);
  // Reaps the exited shell so no zombie outlives the test.
  state.with_child([](std::optional<rt::Child>& slot) { (void)slot->wait(); });
}

TEST(ExitDescription, NamesTheCodeOrTheSignal) {
  const struct {
    rt::ExitStatus status;
    const char* want;
  } cases[] = {
      {{.code = 0}, "exit code 0"}, {{.code = 3}, "exit code 3"},  {{.code = 255}, "exit code 255"},
      {{.signal = 9}, "signal 9"},  {{.signal = 15}, "signal 15"}, {{}, "no exit code"},
  };
  // A code gives "exit code N", a signal gives "signal N", neither gives "no exit code".
  for (const auto& c : cases)
    EXPECT_EQ(exit_description(c.status), c.want);
}

TEST(WatchServerExit, ReportsAServerThatStoppedByItself) {
  const struct {
    const char* script;
    std::function<void(rt::Child&)> act;
    const char* want;
  } cases[] = {
      {"exit 3", nullptr, "the reading server stopped by itself (exit code 3)"},
      {"exit 0", nullptr, "the reading server stopped by itself (exit code 0)"},
      {"exec sleep 30", [](rt::Child& c) { (void)c.kill(SIGKILL); },
       "the reading server stopped by itself (signal 9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto state = std::make_shared<ReaderServer>(start_shell(c.script));
    // Killed before the watch begins, so the watcher sees signal 9.
    if (c.act) state->with_child([&](std::optional<rt::Child>& slot) { c.act(*slot); });
    const auto message = wait_for_server_exit([&] { return state; }, 20ms);
    EXPECT_EQ(message, c.want);
    // The watcher takes the child out of the slot when it reports.
    EXPECT_FALSE(holds_child(*state));  // taken out: a later stop has nothing to do
  }
}

TEST(WatchServerExit, KeepsLookingWhileTheServerRuns) {
  auto state = std::make_shared<ReaderServer>(start_shell("sleep 0.3; exit 7"));
  int looks = 0;
  const auto message = wait_for_server_exit(
      [&] {
        ++looks;
        return state;
      },
      50ms);
  EXPECT_EQ(message, "the reading server stopped by itself (exit code 7)");
  // With 50 ms between looks and a 0.3 s run, more than two looks show the watcher kept polling
  // until the exit.
  EXPECT_GT(looks, 2);
}

TEST(WatchServerExit, EndsSilentlyWithoutStateOrAfterAnOrderlyStop) {
  // A null state ends the watch at once with no message.
  EXPECT_FALSE(wait_for_server_exit([] { return std::shared_ptr<ReaderServer>(); }, 1ms));

  auto state = std::make_shared<ReaderServer>(start_shell("exec sleep 30"));
  std::optional<std::string> message = "not finished";
  std::thread watcher([&] { message = wait_for_server_exit([&] { return state; }, 20ms); });
  std::this_thread::sleep_for(60ms);
  // After an orderly stop the watcher must end without a message.
  stop_server(state);
  watcher.join();
  EXPECT_FALSE(message) << *message;
}

TEST(StopServer, TerminatesOnceAndThenDoesNothing) {
  // A null state is accepted and nothing happens.
  stop_server(nullptr);  // never registered

  auto state = std::make_shared<ReaderServer>(start_shell("exec sleep 30"));
  const pid_t pid = state->with_child([](std::optional<rt::Child>& slot) { return slot->pid(); });
  const auto begun = Clock::now();
  stop_server(state);
  // sleep obeys SIGTERM, so no 15-second wait for the forced kill.
  EXPECT_LT(Clock::now() - begun, 5s);
  EXPECT_FALSE(holds_child(*state));
  // Signal 0 only probes; the call failing shows the pid is gone, so the child was reaped.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped, not a zombie
  // The slot is already empty, so this second stop does nothing.
  stop_server(state);
}

TEST(StopServer, AServerThatAlreadyExitedIsReapedAtOnce) {
  auto state = std::make_shared<ReaderServer>(start_shell("exit 0"));
  // Gives the shell time to exit before the stop, which then only has to reap it.
  std::this_thread::sleep_for(100ms);
  const auto begun = Clock::now();
  stop_server(state);
  EXPECT_LT(Clock::now() - begun, 5s);
  EXPECT_FALSE(holds_child(*state));
}

}  // namespace
}  // namespace vemo::shell
