// The application core without a display: run events and the exit path, the main-thread queue,
// managed state, and window handles used from other threads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "framework/fake_backend.hpp"

namespace vemo::fw {
namespace {

using test::FakeApp;
using ::testing::ElementsAre;

// What the run-event handler saw, as short texts.
std::string describe(const RunEvent& event) {
  // Each variant gets a fixed text so the tests can compare whole sequences, with "-" for a
  // missing exit code. Anything not Ready, Opened or ExitRequested is read as Exit, and std::get
  // throws std::bad_variant_access if any other alternative reaches it.
  if (std::holds_alternative<Ready>(event)) return "ready";
  if (const auto* opened = std::get_if<Opened>(&event))
    return "opened " + std::to_string(opened->urls.size());
  if (const auto* asked = std::get_if<ExitRequested>(&event))
    return "exit requested " + (asked->code() ? std::to_string(*asked->code()) : "-");
  const auto& exit = std::get<Exit>(event);
  return "exit " + (exit.code ? std::to_string(*exit.code) : "-");
}

class RunEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records every run event in order. While hold_ is set, each ExitRequested is held back with
    // prevent_exit, so the tests can check when the core honours the hold and when it does not.
    app_.core->set_run_handler([this](const AppHandle&, RunEvent& event) {
      seen_.push_back(describe(event));
      if (auto* asked = std::get_if<ExitRequested>(&event); asked && hold_) asked->prevent_exit();
    });
  }
  FakeApp app_;
  std::vector<std::string> seen_;
  bool hold_ = false;
};

// Two held requests leave ended empty. The third, not held, gives both the request and an Exit
// with code 3, and ended records 3 once. Later request_exit and finish calls add no events and no
// endings, so the exit path runs at most once.
TEST_F(RunEvents, ExitRequestsGoAheadUnlessHeldBack) {
  hold_ = true;
  app_.core->request_exit(std::nullopt);
  app_.core->request_exit(3);
  EXPECT_TRUE(app_.ended.empty());
  hold_ = false;
  app_.core->request_exit(3);
  EXPECT_THAT(seen_,
              ElementsAre("exit requested -", "exit requested 3", "exit requested 3", "exit 3"));
  EXPECT_THAT(app_.ended, ElementsAre(3));
  // Nothing after the exit event.
  app_.core->request_exit(4);
  app_.core->finish(5);
  EXPECT_EQ(seen_.size(), 4u);
  EXPECT_EQ(app_.ended.size(), 1u);
}

TEST_F(RunEvents, TheRestartCodeIsNeverHeldBack) {
  hold_ = true;
  // hold_ is set, yet the Exit event follows the request at once: prevent_exit cannot stop a
  // restart.
  app_.core->request_exit(kRestartExitCode);
  EXPECT_THAT(seen_, ElementsAre("exit requested 2147483647", "exit 2147483647"));
  EXPECT_THAT(app_.ended, ElementsAre(kRestartExitCode));
}

TEST_F(RunEvents, ExitFromAnotherThreadRunsOnTheMainThread) {
  // The worker thread only queues the exit and wakes the backend. seen_ stays empty until
  // run_posted_jobs drains the queue on the test's thread, which acts as the main thread.
  std::thread([handle = app_.handle()] { handle.exit(7); }).join();
  EXPECT_TRUE(seen_.empty());  // posted, not run yet
  EXPECT_GE(app_.backend->wakes, 1);
  app_.core->run_posted_jobs();
  EXPECT_THAT(seen_, ElementsAre("exit requested 7", "exit 7"));
}

TEST_F(RunEvents, ClosingTheLastWindowAsksToExitWithoutACode) {
  // While window b is still open, closing a raises nothing. Closing b raises one request with no
  // code, and hold_ keeps the app running so we can check that b is gone.
  hold_ = true;
  auto a = app_.open("a", "vemo://localhost/");
  auto b = app_.open("b", "vemo://localhost/");
  a->close();
  EXPECT_TRUE(seen_.empty());
  b->close();
  EXPECT_THAT(seen_, ElementsAre("exit requested -"));
  EXPECT_FALSE(app_.handle().get_window("b"));
}

TEST_F(RunEvents, StartRunsPlugInsThenTheSetUpHookThenReady) {
  std::vector<std::string> order;
  struct Recorder : Plugin {
    std::vector<std::string>* order;
    Result<void> fails;
    std::string name() const override { return "recorder"; }
    Result<void> setup(const AppHandle&) override {
      order->push_back("plugin");
      return fails;
    }
    void on_run_event(const AppHandle&, const RunEvent& event) override {
      order->push_back("plugin sees " + describe(event));
    }
  };
  auto recorder = std::make_shared<Recorder>();
  recorder->order = &order;
  // The expected order is the plug-in's set-up, then the hook, then each event, seen first by the
  // plug-in and then by the run handler.
  FakeApp app(detail::Hooks{.setup = [&](const AppHandle&) -> Result<void> {
                order.push_back("hook");
                return {};
              }},
              {recorder});
  app.core->set_run_handler(
      [&](const AppHandle&, RunEvent& e) { order.push_back("app sees " + describe(e)); });
  ASSERT_TRUE(app.core->start());
  app.core->opened({"file:///a", "file:///b"});
  EXPECT_THAT(order, ElementsAre("plugin", "hook", "plugin sees ready", "app sees ready",
                                 "plugin sees opened 2", "app sees opened 2"));

  // A failing plug-in set-up makes start return the plug-in's error. A failing hook does the same
  // on a fresh FakeApp.
  recorder->fails = fail("no");
  EXPECT_EQ(app.core->start().error(), "no");
  FakeApp failing(
      detail::Hooks{.setup = [](const AppHandle&) -> Result<void> { return fail("bad"); }});
  EXPECT_EQ(failing.core->start().error(), "bad");
}

TEST(MainThreadQueue, JobsRunInOrderAndStopWithTheLoop) {
  FakeApp app;
  std::vector<int> ran;
  bool at_once = false;
  // Called on the main thread, the job runs inline and the call returns true.
  EXPECT_TRUE(app.handle().run_on_main_thread([&] { at_once = true; }));
  EXPECT_TRUE(at_once);  // on the main thread: at once

  std::thread([&, handle = app.handle()] {
    EXPECT_TRUE(handle.run_on_main_thread([&] { ran.push_back(1); }));
    EXPECT_TRUE(handle.run_on_main_thread([&] { ran.push_back(2); }));
  }).join();
  app.core->run_posted_jobs();
  EXPECT_THAT(ran, ElementsAre(1, 2));

  // A job still queued when the loop goes is dropped, and whoever waits for it hears so.
  auto window = app.open("reader", "vemo://localhost/");
  std::promise<Result<std::string>> title;
  std::thread waiter([&, w = Window(window)] { title.set_value(w.title()); });
  // The two jobs posted above cause the first two wakes, so a third wake means the waiter's title
  // call is queued. finish(0) then drops that job instead of racing it.
  while (app.backend->wakes < 3)
    std::this_thread::yield();
  app.core->finish(0);
  waiter.join();
  // The dropped job still answers its caller, with this error, so the promise is never left unset.
  // After finish, posting from another thread returns false.
  EXPECT_EQ(title.get_future().get().error(), "the event loop is gone");
  std::thread([handle = app.handle()] { EXPECT_FALSE(handle.run_on_main_thread([] {})); }).join();
}

TEST(WindowHandles, CallsFromOtherThreadsRunOnTheMainThread) {
  FakeApp app;
  auto window = app.open("reader", "vemo://localhost/");
  // The second window stays open so that closing reader at the end leaves the app with a window.
  auto keeps_the_loop = app.open("other", "vemo://localhost/");
  std::atomic<bool> done{false};
  Result<std::string> title = fail("unset");
  Result<void> hidden = fail("unset");
  std::thread worker([&, w = Window(window)] {
    title = w.title();
    hidden = w.hide();
    done = true;
  });
  // The test thread pumps the queue in place of the main loop. The worker's title and hide calls
  // return only after their jobs run here.
  while (!done)
    app.core->run_posted_jobs();
  worker.join();
  EXPECT_EQ(title.value(), "title");
  EXPECT_TRUE(hidden);
  EXPECT_FALSE(window->visible);

  window->close();
  // After close, handles report the window as closed and its label is free again: one new reader
  // window builds, and a second with the same label is refused.
  EXPECT_EQ(Window(window).title().error(), "the window reader is closed");
  EXPECT_TRUE(WindowBuilder("reader").build(app.handle()));
  EXPECT_EQ(WindowBuilder("reader").build(app.handle()).error(),
            "a window labelled reader is already open");
}

// The reader page's query is its launch token: an address that cannot be loaded is named
// without its query or fragment, and the web view is never handed it.
TEST(WindowHandles, AnAddressThatCannotBeLoadedIsNamedWithoutItsQuery) {
  FakeApp app;
  auto window = app.open("reader", "vemo://localhost/");
  // The address is malformed and carries a query. The error names only the part before '?', and
  // the window keeps its earlier address.
  const auto navigated = Window(window).navigate("http://[::1?t=secret");
  ASSERT_FALSE(navigated);
  EXPECT_EQ(navigated.error(), "the address http://[::1 is not valid: invalid IPv6 address");
  EXPECT_EQ(window->address, "vemo://localhost/");
  // The builder follows the same rule for a fragment: the text after '#' is left out of the error.
  const auto built = WindowBuilder("other").url("http://[::1#secret").build(app.handle());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "the address http://[::1 is not valid: invalid IPv6 address");
}

// However the window or the loop goes, `done` hears exactly once.
TEST(WindowHandles, ScriptCallsAreAnsweredExactlyOnce) {
  using test::FakeWindow;
  const std::string closed = "error: the window reader is closed";
  struct Case {
    const char* name;
    bool from_worker;
    std::function<void(FakeApp&, FakeWindow&)> before, after;
    std::string answer;
  };
  const auto nothing = [](FakeApp&, FakeWindow&) {};
  const auto close = [](FakeApp&, FakeWindow& w) { w.close(); };
  const auto run_jobs = [](FakeApp& app, FakeWindow&) { app.core->run_posted_jobs(); };
  // Each case changes the window or the loop before the call, after it, or both. answers must then
  // hold exactly one entry: either the script's null or the closed-window error.
  const Case cases[] = {
      {"answered on the main thread", false, nothing, nothing, "null"},
      {"answered through the queue", true, nothing, run_jobs, "null"},
      {"closed already", false, close, nothing, closed},
      {"closed while the job waited", true, nothing,
       [&](FakeApp& app, FakeWindow& w) {
         // The window closes while its job is still queued. When the job runs, it finds the window
         // gone and answers with the closed-window error.
         close(app, w);
         run_jobs(app, w);
       },
       closed},
      {"the loop gone already", true, [](FakeApp& app, FakeWindow&) { app.core->finish(0); },
       nothing, closed},
      {"the loop gone with the job queued", true, nothing,
       [](FakeApp& app, FakeWindow&) { app.core->finish(0); }, closed},
      {"the page lost the script", false, [](FakeApp&, FakeWindow& w) { w.hold_scripts = true; },
       [](FakeApp&, FakeWindow& w) { w.held_scripts.clear(); }, closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app;
    auto window = app.open("reader", "vemo://localhost/");
    auto keeps_the_loop = app.open("other", "vemo://localhost/");
    std::vector<std::string> answers;
    // done records every answer and turns errors into "error: " text, so a missing or repeated
    // answer shows up as a wrong vector.
    const auto done = [&](Result<std::string> r) {
      answers.push_back(r ? *r : "error: " + r.error());
    };
    c.before(app, *window);
    if (c.from_worker) {
      std::thread([&, w = Window(window)] { w.call_script("return null;", done); }).join();
    } else {
      Window(window).call_script("return null;", done);
    }
    c.after(app, *window);
    EXPECT_THAT(answers, ElementsAre(c.answer));
  }
}

TEST(ManagedStateTest, RegisteredOncePerTypeAndSeenFromAnyThread) {
  FakeApp app;
  struct Server {
    int pid;
  };
  // try_state finds nothing before registration. A second manage of the same type is refused and
  // the first value stays, so the worker reads pid 42. A type never registered, int, also gives
  // nothing.
  EXPECT_FALSE(app.handle().try_state<Server>());
  EXPECT_TRUE(app.handle().manage(std::make_shared<Server>(Server{42})));
  EXPECT_FALSE(app.handle().manage(std::make_shared<Server>(Server{43})));
  int seen = 0;
  std::thread([&, handle = app.handle()] { seen = handle.try_state<Server>()->pid; }).join();
  EXPECT_EQ(seen, 42);
  EXPECT_FALSE(app.handle().try_state<int>());
}

TEST(AppIdentity, NameAndVersionFromThePackageDetails) {
  FakeApp app;
  EXPECT_EQ(app.handle().name(), "Vemo One");
  EXPECT_EQ(app.handle().version(), "0.7.2");
}

}  // namespace
}  // namespace vemo::fw
