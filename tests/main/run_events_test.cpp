/*
 * Tests the shell's run-event handling: turning opened file URLs into local paths, emitting the
 * opened event and queueing those paths, and the exit path that hides the window, stops the reader
 * server and waits on the update install lock. The Opened tests call on_run_event directly and
 * read back both the emitted payloads and take_opened. The exit and final_exit tests share the
 * process-wide install state, which starts idle and reads done once the install routine has run,
 * so each first asserts the idle start through expect_fresh_process. FakeApp records exit codes in
 * ended and runs posted jobs only when asked, so the main-thread hand-off can be stepped by hand.
 */
#include "main/run_events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/events.hpp"
#include "framework/fake_backend.hpp"
#include "main/opened_list.hpp"
#include "main/reader_server.hpp"
#include "update/install_state.hpp"

namespace vemo::shell {
namespace {

using fw::test::FakeApp;
using namespace std::chrono_literals;

// Each case pairs a URL with the path expected, or nullopt where the URL must be rejected. A host
// other than empty or localhost, a non-file scheme, a percent-encoded NUL and text that is not a
// URL all give no path. Percent escapes are decoded, so %20 gives a space and %C3%A9 gives é.
TEST(OpenedPaths, OnlyLocalFileUrlsBecomePathsInTheirOrder) {
  struct Case {
    const char* url;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"file:///home/u/a.epub", "/home/u/a.epub"},
      {"file://localhost/home/u/b.pdf", "/home/u/b.pdf"},
      {"file:///home/u/with%20space%22quote.txt", "/home/u/with space\"quote.txt"},
      {"file:///home/u/r%C3%A9sum%C3%A9.md", "/home/u/r\u00e9sum\u00e9.md"},
      {"file://otherhost/share/c.pdf", std::nullopt},
      {"https://example.com/d.pdf", std::nullopt},
      {"file:///home/u/nul%00name", std::nullopt},
      {"not a url", std::nullopt},
  };
  // The URL is streamed into the failure message so that a failing case names itself.
  for (const auto& c : cases)
    EXPECT_EQ(file_url_to_path(c.url), c.path) << c.url;

  // A byte that is not UTF-8 shows as U+FFFD.
  EXPECT_EQ(opened_paths({"https://x.example/", "file:///b%FFc", "file:///a"}),
            (std::vector<std::string>{"/b\uFFFDc", "/a"}));
}

// Collects the payload of every kOpenedEvent emitted on the app, in order; the listener captures
// this, so the object must outlive any emit the test triggers.
struct OpenedEvents {
  std::vector<nlohmann::json> payloads;
  explicit OpenedEvents(const fw::AppHandle& app) {
    fw::listen(app, kOpenedEvent, [this](const fw::Event& e) { payloads.push_back(e.payload); });
  }
};

// a.epub is queued before the event, yet the payload is 2: the count is taken from the event's
// paths before the repeat is dropped, while take_opened yields a.epub only once, followed by
// b.pdf.
TEST(OpenedRunEvent, CountsThePathsOfTheEventBeforeRepeatsAreDropped) {
  FakeApp app;
  OpenedEvents events(app.handle());
  add_opened_items({"/books/a.epub"});
  fw::RunEvent event = fw::Opened{{"file:///books/a.epub", "file:///books/b.pdf"}};
  on_run_event(app.handle(), event);
  // vector<json>{2} is a single payload holding the number 2, not two payloads.
  EXPECT_EQ(events.payloads, std::vector<nlohmann::json>{2});
  EXPECT_EQ(take_opened(), (std::vector<std::string>{"/books/a.epub", "/books/b.pdf"}));

  fw::RunEvent web = fw::Opened{{"https://example.com/a.epub"}};
  // An event with only web addresses yields no paths, so nothing is emitted and the queue stays
  // empty.
  on_run_event(app.handle(), web);
  EXPECT_EQ(events.payloads.size(), 1u) << "nothing emitted for web addresses";
  EXPECT_TRUE(take_opened().empty());
}

// The tests below move the process-wide install state, so each needs a process of its own (as
// CTest runs them).
void expect_fresh_process() {
  // Any earlier test in the same process that ran the install routine leaves the state no longer
  // idle and fails this check.
  ASSERT_EQ(update::install_state(), update::InstallState::idle) << "run this test on its own";
}

TEST(ExitRequestedRunEvent, FromIdleHidesTheWindowStopsOnceAndExitsWithTheRequestedCode) {
  expect_fresh_process();
  FakeApp app;
  app.core->set_run_handler(on_run_event);
  auto window = app.open("reader", "about:blank");
  window->visible = true;

  // request_exit goes through the run handler installed above. From idle, the handler hides the
  // window at once and holds the exit back while a quit thread stops the server, so ended is still
  // empty right after the call.
  app.core->request_exit(3);
  EXPECT_FALSE(window->visible) << "hidden before the server stop begins";
  EXPECT_TRUE(app.ended.empty()) << "held back while the quit thread runs";
  // The quit thread asks for the exit again from its own thread; the main thread takes it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Posted jobs run only when this loop pumps them, so without run_posted_jobs the quit thread's
  // second exit request would never reach the main thread; the ten-second deadline bounds a hang.
  while (app.ended.empty() && std::chrono::steady_clock::now() < deadline) {
    app.core->run_posted_jobs();
    std::this_thread::sleep_for(5ms);
  }
  // The requested code 3 arrives exactly once, and the install routine has run on the way, leaving
  // the state done.
  EXPECT_EQ(app.ended, (std::vector<std::optional<std::int32_t>>{3}));
  EXPECT_EQ(update::install_state(), update::InstallState::done);
}

TEST(ExitRequestedRunEvent, AfterTheInstallRoutineRanTheExitGoesAhead) {
  expect_fresh_process();
  FakeApp app;
  // Runs the install routine first under the lock, so the state is no longer idle when the exit
  // event arrives.
  ASSERT_TRUE(update::install_with_lock(app.handle(), true, stop_reader_server));
  // An ExitRequested with no code; the handler may mark it prevented, which is read back after the
  // call.
  fw::RunEvent event{std::in_place_type<fw::ExitRequested>, std::nullopt};
  on_run_event(app.handle(), event);
  // With the routine already run there is nothing left to wait for, so the exit is not prevented.
  EXPECT_FALSE(std::get<fw::ExitRequested>(event).exit_prevented());
}

TEST(FinalExit, WaitsWhileTheInstallerHoldsTheLockUntilItIsDone) {
  expect_fresh_process();
  FakeApp app;
  const fw::AppHandle handle = app.handle();
  std::atomic<bool> holding{false};
  // The installer takes the install lock, signals through holding, then after 200 ms runs the
  // kept-update routine while still holding it, which moves the state to done.
  std::thread installer([&] {
    std::lock_guard lock(update::install_lock());
    holding = true;
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(update::install_kept_update(handle, false, stop_reader_server));
  });
  // Spin until the lock is surely held, so final_exit starts while the installer owns it rather
  // than racing ahead of it.
  while (!holding)
    std::this_thread::yield();
  // A limit far beyond the installer's time: only the state's change can end the wait.
  final_exit(handle, 60s, 5ms);
  EXPECT_EQ(update::install_state(), update::InstallState::done);
  // Joined last so the thread, which captures handle and holding by reference, ends before they go
  // out of scope.
  installer.join();
}

TEST(FinalExit, GivesUpAtTheLimitWhenTheInstallerNeverFinishes) {
  expect_fresh_process();
  FakeApp app;
  std::unique_lock held(update::install_lock());
  // The test keeps the lock for its whole body, so final_exit can never take it and must return on
  // its own at the 100 ms limit.
  std::thread exit_path([&] { final_exit(app.handle(), 100ms, 5ms); });
  exit_path.join();  // returns although the lock is still held
  EXPECT_EQ(update::install_state(), update::InstallState::idle) << "nothing ran without the lock";
}

TEST(FinalExit, WithTheLockFreeRunsTheRoutineOnlyWhenNoEarlierCallerDid) {
  expect_fresh_process();
  FakeApp app;
  // The lock is free and no one has run the routine, so final_exit runs it itself; a later
  // install_with_lock then returns false because the state is already done.
  final_exit(app.handle(), 1s, 5ms);
  EXPECT_EQ(update::install_state(), update::InstallState::done);
  EXPECT_FALSE(update::install_with_lock(app.handle(), false, stop_reader_server))
      << "the routine already ran";
}

}  // namespace
}  // namespace vemo::shell
