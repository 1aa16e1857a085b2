// Events: a page listens through the "event" family, the application and pages emit, and the
// page's handlers are called through its script context; a new page forgets the old listeners.

#include "framework/events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "framework/fake_backend.hpp"
#include "framework/internal/bridge_scripts.hpp"
#include "framework/internal/dispatcher.hpp"

namespace vemo::fw {
namespace {

using nlohmann::json;
using test::FakeApp;
using test::FakeWindow;
using ::testing::ElementsAre;

// Each test gets a fresh FakeApp. The helpers reach the page only through relay, and read back
// what the fake window recorded in `answers` and `scripts`.
class Events : public ::testing::Test {
 protected:
  // Calls a command from the window's page; returns the one reply it got.
  std::string invoke(const std::shared_ptr<FakeWindow>& window, const std::string& command,
                     const json& args) {
    // The answer count is taken first, so that only the reply produced by this one call is
    // checked.
    const auto before = window->answers.size();
    // The message carries id 9 and the origin derived from the window's own address, so a
    // successful reply starts with "[9,true,".
    test::relay(*app_.core, window,
                test::relayed({{"cmd", command}, {"args", args.dump()}, {"id", 9}},
                              *detail::origin_of(window->address)));
    EXPECT_EQ(window->answers.size(), before + 1);
    // A wrong reply count gives an empty string rather than back(), which could be an older reply
    // or an empty vector.
    return window->answers.size() == before + 1 ? window->answers.back() : std::string();
  }

  // The event scripts a window received after index `from`.
  static std::vector<std::string> events_since(const FakeWindow& window, std::size_t from) {
    std::vector<std::string> events;
    // Only scripts containing "__event(" are kept, so any other script that eval ran after `from`
    // does not disturb the comparison.
    for (std::size_t i = from; i < window.scripts.size(); ++i)
      if (window.scripts[i].find("__event(") != std::string::npos)
        events.push_back(window.scripts[i]);
    return events;
  }

  FakeApp app_;
};

// A page listener with handler 3 and an application listener both receive an application emit. A
// page's own emit then reaches both as well.
TEST_F(Events, PageListenEmitRoundTrip) {
  auto reader = app_.open("reader", "vemo://localhost/");
  const std::string listened =
      invoke(reader, "plugin:event|listen", {{"event", "vemo://opened"}, {"handler", 3}});
  ASSERT_THAT(listened, ::testing::StartsWith("[9,true,"));

  std::vector<json> heard;
  listen(app_.handle(), "vemo://opened", [&](const Event& e) { heard.push_back(e.payload); });

  // Marking the script count before each emit limits the comparison to the scripts that emit
  // produced.
  const auto mark = reader->scripts.size();
  ASSERT_TRUE(emit(app_.handle(), "vemo://opened", 2));
  // event_script builds the expected text from handler id, event name and payload, so delivery is
  // compared exactly.
  EXPECT_THAT(events_since(*reader, mark),
              ElementsAre(detail::event_script(3, "vemo://opened", 2)));
  EXPECT_THAT(heard, ElementsAre(2));

  // A page's own emit reaches itself and the application too.
  const auto mark2 = reader->scripts.size();
  invoke(reader, "plugin:event|emit", {{"event", "vemo://opened"}, {"payload", {{"n", 1}}}});
  EXPECT_THAT(events_since(*reader, mark2),
              ElementsAre(detail::event_script(3, "vemo://opened", json{{"n", 1}})));
  // The count goes from 1 to 2 because the page's emit also reached the application listener.
  EXPECT_EQ(heard.size(), 2u);
}

TEST_F(Events, UnlistenAndANewPageStopDelivery) {
  auto reader = app_.open("reader", "vemo://localhost/");
  const auto id_of = [](const std::string& answer) {
    // The listen reply is the array [id, ok, value], and index 2 holds the event id that unlisten
    // takes.
    return json::parse(answer).at(2).get<std::int64_t>();  // [9,true,<id>]
  };
  const auto first = id_of(invoke(reader, "plugin:event|listen", {{"event", "a"}, {"handler", 1}}));
  invoke(reader, "plugin:event|listen", {{"event", "a"}, {"handler", 2}});
  // Removing the first listener by its id leaves only handler 2, so the emit yields exactly one
  // script.
  invoke(reader, "plugin:event|unlisten", {{"event", "a"}, {"eventId", first}});

  auto mark = reader->scripts.size();
  ASSERT_TRUE(emit(app_.handle(), "a", nullptr));
  EXPECT_THAT(events_since(*reader, mark), ElementsAre(detail::event_script(2, "a", nullptr)));

  // Navigating commits a new page in the fake, which drops the old page's listeners, so the next
  // emit produces no event script.
  reader->navigate("vemo://localhost/index.html");
  mark = reader->scripts.size();
  ASSERT_TRUE(emit(app_.handle(), "a", nullptr));
  EXPECT_TRUE(events_since(*reader, mark).empty());
}

TEST_F(Events, EmitToReachesOnlyTheNamedWindow) {
  auto reader = app_.open("reader", "vemo://localhost/");
  auto other = app_.open("other", "vemo://localhost/");
  // listen_page registers directly with the page generation, tying each listener to the page
  // loaded now.
  app_.core->events().listen_page("reader", "e", 1, reader->page_generation());
  app_.core->events().listen_page("other", "e", 1, other->page_generation());
  bool app_heard = false;
  listen(app_.handle(), "e", [&](const Event&) { app_heard = true; });

  const auto r = reader->scripts.size(), o = other->scripts.size();
  // emit_to delivers only to the window labelled "other", and the application listener is not
  // called either.
  ASSERT_TRUE(emit_to(app_.handle(), "other", "e", "x"));
  EXPECT_TRUE(events_since(*reader, r).empty());
  EXPECT_EQ(events_since(*other, o).size(), 1u);
  EXPECT_FALSE(app_heard);
}

// An event on its way to the main thread when the page changes belongs to the old page: the new
// one, even listening under the same handler id, gets only what was sent for it.
TEST_F(Events, EventsInFlightGoOnlyToThePageThatListened) {
  auto reader = app_.open("reader", "vemo://localhost/");
  invoke(reader, "plugin:event|listen", {{"event", "e"}, {"handler", 3}});
  const auto emit_from_a_worker = [&](int payload) {
    // The worker's emit has to reach the main thread, so nothing runs on the page until
    // run_posted_jobs. A failing ASSERT inside the thread ends only that lambda.
    std::thread([&, handle = app_.handle()] { ASSERT_TRUE(emit(handle, "e", payload)); }).join();
  };
  const auto mark = reader->scripts.size();
  emit_from_a_worker(1);
  reader->navigate("vemo://localhost/index.html");
  // The new page listens under the same handler id 3, so only the page generation can tell the two
  // payloads apart.
  invoke(reader, "plugin:event|listen", {{"event", "e"}, {"handler", 3}});
  emit_from_a_worker(2);
  // Draining the queue yields a script only for payload 2. Payload 1 was sent while the old page
  // listened.
  app_.core->run_posted_jobs();
  EXPECT_THAT(events_since(*reader, mark), ElementsAre(detail::event_script(3, "e", 2)));
}

TEST_F(Events, EventNames) {
  for (const char* good : {"vemo://opened", "vemo://command", "a-b_c/d:e", "X9"})
    EXPECT_TRUE(is_valid_event_name(good)) << good;
  for (const char* bad : {"", "a b", "a.b", "é", "a?"}) {
    EXPECT_FALSE(is_valid_event_name(bad)) << bad;
    // emit rejects each bad name with "invalid event name " followed by the name, e.g. "invalid
    // event name a?".
    EXPECT_EQ(emit(app_.handle(), bad, nullptr).error(), std::string("invalid event name ") + bad);
  }
  auto reader = app_.open("reader", "vemo://localhost/");
  // A page-side listen is refused the same way, with false and the error text in its reply.
  EXPECT_THAT(invoke(reader, "plugin:event|listen", {{"event", "a b"}, {"handler", 1}}),
              ::testing::HasSubstr(R"(false,"invalid event name a b")"));
}

TEST_F(Events, ApplicationListenersComeAndGo) {
  int heard = 0;
  // listen returns the EventId that unlisten needs. Only the first emit is heard, so the count
  // ends at 1.
  const EventId id = listen(app_.handle(), "tick", [&](const Event&) { ++heard; });
  ASSERT_TRUE(emit(app_.handle(), "tick", nullptr));
  unlisten(app_.handle(), id);
  ASSERT_TRUE(emit(app_.handle(), "tick", nullptr));
  EXPECT_EQ(heard, 1);
}

}  // namespace
}  // namespace vemo::fw
