// The signalling serve loop between the stand-in reading server and the account-server stand-in,
// with its long waits shortened.

#include "direct/serve_direct.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/text.hpp"

#include "direct_test_support.hpp"

namespace vemo::direct {
namespace {

using namespace std::chrono_literals;

using test::AccountServer;
using test::DirectHome;
using test::fresh_marker;
using test::run;
using ::testing::ElementsAre;

constexpr const char* kServerToken = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

const ServeTimings kShort{.rest = 1s, .pause = 1s, .poll_timeout = 1500ms};

// The stand-in reading server on a library whose settings share this computer.
class SharingReader {
 public:
  explicit SharingReader(const nlohmann::json& settings)
      : server_("sharing_reader.py", {folder_.path().string(), kServerToken, settings.dump()}) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // As the page does it: the reading server's own settings route.
  void stop_sharing() {
    test::request_json("POST", url() + "/api/settings", {{"sharing", false}},
                       {{"Cookie", std::string("vemo_token=") + kServerToken}});
  }

 private:
  vemo::test::TempDir folder_;
  vemo::test::StandInServer server_;
};

nlohmann::json shared_settings(const std::string& accounts) {
  return {{"available", true},
          {"sharing", true},
          {"accounts", accounts},
          {"device", "d-1"},
          {"token", "mac-token"}};
}

nlohmann::json offer(const std::string& id, const std::string& sdp = "v=0") {
  return {{"type", "offer"},
          {"payload", {{"sdp", sdp}, {"candidates", nlohmann::json::array()}, {"id", id}}}};
}

// The loop as a task of the run time, aborted when the test is over.
class RunningLoop {
 public:
  RunningLoop(std::string reader_url, ServeOptions options)
      : handle_(rt::spawn(serve_direct(std::move(reader_url), kServerToken, std::move(options)))) {}
  ~RunningLoop() {
    handle_.abort();
    rt::block_on(handle_.join(), 10s);
  }

 private:
  rt::JoinHandle<void> handle_;
};

// Waits until `done` holds, up to the bound.
bool eventually(const std::function<bool()>& done, rt::Clock::duration bound = 15s) {
  const auto deadline = rt::Clock::now() + bound;
  while (!done()) {
    if (rt::Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::vector<std::string> polls(AccountServer& accounts) {
  std::vector<std::string> out;
  for (const auto& request : accounts.requests())
    if (request["method"] == "GET") out.push_back(request["path"]);
  return out;
}

// What the offer tasks saw, in order.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string event) {
    const std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> get() {
    const std::lock_guard lock(mutex);
    return events;
  }
};

TEST(ServeDirect, APollThatBringsOffersHandsEachOnInMessageOrder) {
  DirectHome home;
  AccountServer accounts;
  auto settings = shared_settings(accounts.url() + "/");
  settings["device"] = "Mac Book/1";
  settings["name"] = "Anna's Mac \xC3\xA9";
  SharingReader reader(settings);
  const std::string marker = fresh_marker("offers");

  auto recorder = std::make_shared<Recorder>();
  ServeOptions options{.timings = kShort};
  options.timings.poll_timeout = 30s;  // the stand-in holds each poll until messages wait
  options.handle_offer = [recorder](Introduction introduction, nlohmann::json payload,
                                    SharingFlag sharing, OpenPeers) -> rt::Task<void> {
    recorder->add(subst("{} {} {}", payload["id"].get<std::string>(), introduction.device,
                        sharing->load() ? "sharing" : "not sharing"));
    co_return;
  };
  RunningLoop loop(reader.url(), options);
  ASSERT_TRUE(eventually([&] { return !polls(accounts).empty(); }));

  nlohmann::json payload_without_sdp = offer("x");
  payload_without_sdp["payload"].erase("sdp");
  nlohmann::json sdp_a_number = offer("y");
  sdp_a_number["payload"]["sdp"] = 1;
  nlohmann::json capital = offer("z");
  capital["type"] = "Offer";
  accounts.control("messages", {offer("first"),
                                {{"type", "candidate"}},
                                payload_without_sdp,
                                offer("empty", ""),
                                sdp_a_number,
                                capital,
                                7,
                                offer("second")});

  ASSERT_TRUE(eventually([&] { return recorder->get().size() == 2; }));
  EXPECT_THAT(recorder->get(),
              ElementsAre("first Mac Book/1 sharing", "second Mac Book/1 sharing"));
  ASSERT_TRUE(eventually([&] { return polls(accounts).size() == 2; }));
  EXPECT_THAT(home.messages_after(marker),
              ElementsAre("ready: device Mac Book/1", "serve: starting", "poll: ok, 8 message(s)",
                          "poll: 2 offer(s)"));

  // The device id and the name percent-encoded; the token as bearer.
  const auto requests = accounts.requests();
  EXPECT_EQ(requests[0]["path"], "/v1/signal/Mac%20Book%2F1?from=mac&name=Anna%27s%20Mac%20%C3%A9");
  EXPECT_THAT(requests[0]["headers"],
              ::testing::IsSupersetOf({nlohmann::json::array({"Authorization", "Bearer mac-token"}),
                                       nlohmann::json::array({"User-Agent", "VemoOne"})}));
}

TEST(ServeDirect, FailedPollsAreFollowedByAReintroductionAtOnce) {
  DirectHome home;
  AccountServer accounts;
  SharingReader reader(shared_settings(accounts.url()));
  const std::string marker = fresh_marker("failed polls");
  // A refusal, a body that is not JSON, an object without usable messages, then a poll held
  // past the time-out.
  accounts.control("polls", {{{"status", 401}, {"body", {{"error", "expired"}}}},
                             {{"body", "not json"}},
                             {{"body", {{"messages", "none"}}}}});

  const auto start = rt::Clock::now();
  RunningLoop loop(reader.url(), {.timings = kShort});
  ASSERT_TRUE(eventually([&] { return home.messages_after(marker).size() >= 7; }));
  const auto took = rt::Clock::now() - start;
  EXPECT_THAT(home.messages_after(marker),
              ::testing::ElementsAreArray(std::vector<std::string>{
                  "ready: device d-1", "serve: starting", "poll: answered 401",
                  "serve: introduced again after a failed poll",
                  "serve: introduced again after a failed poll", "poll: ok, 0 message(s)",
                  "serve: introduced again after a failed poll"}))
      << "no pause between failed polls and their re-introductions";
  // Paced only by the requests: the held poll's 1.5 seconds, no pause of the loop's own.
  EXPECT_LT(took, 4s);
  // No poll went out without its own address (the name is empty, so no "&name=").
  for (const auto& path : polls(accounts))
    EXPECT_EQ(path, "/v1/signal/d-1?from=mac");
}

// A relayed offer reaches this loop from any browser before anything is authenticated: neither
// it nor the poll answer around it may nest deep enough to overflow whatever copies it.
TEST(ServeDirect, APollAnswerNestedTooDeepIsAFailedPoll) {
  DirectHome home;
  AccountServer accounts;
  SharingReader reader(shared_settings(accounts.url()));
  const std::string marker = fresh_marker("deep polls");
  const std::string deep = std::string(50'000, '[') + std::string(50'000, ']');
  accounts.control(
      "polls",
      {{{"body", R"({"messages":[{"type":"offer","payload":{"sdp":"v=0","x":)" + deep + "}}]}"}},
       {{"body", deep}},
       {{"body", {{"messages", nlohmann::json::array()}}}}});

  auto recorder = std::make_shared<Recorder>();
  ServeOptions options{.timings = kShort};
  options.handle_offer = [recorder](Introduction, nlohmann::json, SharingFlag,
                                    OpenPeers) -> rt::Task<void> {
    recorder->add("offer");
    co_return;
  };
  RunningLoop loop(reader.url(), options);
  ASSERT_TRUE(eventually([&] { return home.messages_after(marker).size() >= 5; }));
  const auto lines = home.messages_after(marker);
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 5),
              ElementsAre("ready: device d-1", "serve: starting",
                          "serve: introduced again after a failed poll",
                          "serve: introduced again after a failed poll", "poll: ok, 0 message(s)"));
  EXPECT_TRUE(recorder->get().empty());
}

// A peer that the loop must close at its shutdown.
class RecordedPeer : public OpenPeer {
 public:
  explicit RecordedPeer(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}
  rt::Task<void> close() override {
    co_await rt::sleep_for(50ms);
    recorder_->add("peer closed");
    closed_ = true;
  }
  bool closed() const { return closed_; }

 private:
  std::shared_ptr<Recorder> recorder_;
  std::atomic<bool> closed_ = false;
};

TEST(ServeDirect, SharingTurnedOffShutsTheStartDown) {
  DirectHome home;
  AccountServer accounts;
  accounts.control("hold", {{"seconds", 0.2}});
  SharingReader reader(shared_settings(accounts.url()));
  const std::string marker = fresh_marker("sharing off");

  auto recorder = std::make_shared<Recorder>();
  ServeOptions options{.timings = kShort};
  // An offer task whose connection stays open until the loop closes it, as one whose watch has
  // not looked since sharing ended: the loop closes it at once, and only then waits for the task,
  // which would otherwise give up only after 20 s.
  options.handle_offer = [recorder](Introduction, nlohmann::json, SharingFlag sharing,
                                    OpenPeers peers) -> rt::Task<void> {
    const auto peer = std::make_shared<RecordedPeer>(recorder);
    {
      auto guard = co_await peers->mutex.lock();
      if (!sharing->load()) co_return;
      peers->peers.push_back(peer);
    }
    recorder->add("connected");
    const auto deadline = rt::Clock::now() + 20s;
    while (!peer->closed() && rt::Clock::now() < deadline)
      co_await rt::sleep_for(20ms);
    co_await rt::sleep_for(100ms);  // the loop must wait for the task, however long it takes
    recorder->add(peer->closed() ? "task ended" : "task gave up");
  };
  accounts.control("messages", nlohmann::json::array({offer("only")}));
  RunningLoop loop(reader.url(), options);
  ASSERT_TRUE(eventually([&] { return recorder->get().size() == 1; }));

  reader.stop_sharing();
  ASSERT_TRUE(eventually([&] { return recorder->get().size() == 3; }));
  EXPECT_THAT(recorder->get(), ElementsAre("connected", "peer closed", "task ended"));

  // Rests, then introduces again every rest: the unchanged status is not written again.
  std::this_thread::sleep_for(2500ms);
  std::vector<std::string> lines;
  for (auto& line : home.messages_after(marker))
    if (line != "poll: ok, 0 message(s)") lines.push_back(line);
  EXPECT_THAT(lines, ElementsAre("ready: device d-1", "serve: starting", "poll: ok, 1 message(s)",
                                 "poll: 1 offer(s)", "ready: available=true sharing=false",
                                 "serve: the reader no longer says this Mac is readable"));
}

TEST(ServeDirect, ANewStartAfterSharingReturnsHasANewFlag) {
  DirectHome home;
  AccountServer accounts;  // also answers /api/direct, scripted, for the reading side
  accounts.control("hold", {{"seconds", 0.2}});
  const auto shared = shared_settings(accounts.url());
  accounts.route("/api/direct", {{"body", shared}});
  const std::string marker = fresh_marker("new start");

  auto flags = std::make_shared<std::vector<SharingFlag>>();
  auto mutex = std::make_shared<std::mutex>();
  ServeOptions options{.timings = kShort};
  options.handle_offer = [flags, mutex](Introduction, nlohmann::json, SharingFlag sharing,
                                        OpenPeers) -> rt::Task<void> {
    const std::lock_guard lock(*mutex);
    flags->push_back(sharing);
    co_return;
  };
  auto count = [&] {
    const std::lock_guard lock(*mutex);
    return flags->size();
  };
  accounts.control("messages", nlohmann::json::array({offer("one")}));
  RunningLoop loop(accounts.url(), options);
  ASSERT_TRUE(eventually([&] { return count() == 1; }));

  auto off = shared;
  off["sharing"] = false;
  accounts.route("/api/direct", {{"body", off}});
  ASSERT_TRUE(eventually([&] {
    const auto lines = home.messages_after(marker);
    return std::ranges::count(lines, "serve: the reader no longer says this Mac is readable") == 1;
  }));
  accounts.route("/api/direct", {{"body", shared}});
  accounts.control("messages", nlohmann::json::array({offer("two")}));
  ASSERT_TRUE(eventually([&] { return count() == 2; }));

  const std::lock_guard lock(*mutex);
  EXPECT_FALSE((*flags)[0]->load());  // cleared at the shutdown and never set again
  EXPECT_TRUE((*flags)[1]->load());
  EXPECT_NE((*flags)[0], (*flags)[1]);
  const auto lines = home.messages_after(marker);
  EXPECT_EQ(std::ranges::count(lines, "serve: starting"), 2);
}

TEST(ServeDirect, TheShippedOfferHandlerAnswersNoBrokenOfferAndTheLoopGoesOn) {
  DirectHome home;
  AccountServer accounts;
  SharingReader reader(shared_settings(accounts.url()));
  const std::string marker = fresh_marker("seam");
  accounts.control("messages", nlohmann::json::array({offer("a")}));
  auto loop =
      std::make_optional<RunningLoop>(reader.url(), ServeOptions{.timings = {.poll_timeout = 30s}});
  ASSERT_TRUE(eventually([&] { return polls(accounts).size() == 2; }));
  // The second poll is held; quitting does not wait for it.
  const auto quitting = rt::Clock::now();
  loop.reset();
  EXPECT_LT(rt::Clock::now() - quitting, 2s);
  EXPECT_THAT(home.messages_after(marker), ::testing::Contains("poll: 1 offer(s)"));
  EXPECT_EQ(accounts.control("answers"), nlohmann::json::array());
}

TEST(ServeDirect, AReaderThatNeverAnswersMakesTheLoopRest) {
  DirectHome home;
  AccountServer reader;
  reader.route("/api/direct", {{"hang", true}});
  const std::string marker = fresh_marker("reader hangs");
  const auto start = rt::Clock::now();
  {
    RunningLoop loop(reader.url(), {.timings = kShort});
    ASSERT_TRUE(eventually([&] { return reader.requests().size() == 2; }, 20s));
  }
  // Each attempt gives up after its 5 seconds; the rest of 1 second lies between them.
  const auto took = rt::Clock::now() - start;
  EXPECT_GE(took, 5900ms);
  EXPECT_LT(took, 9s);
  EXPECT_THAT(home.messages_after(marker),
              ElementsAre("ready: the reader did not answer /api/direct"));
}

}  // namespace
}  // namespace vemo::direct
