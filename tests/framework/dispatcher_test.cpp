// The dispatcher: invoke key, origin agreement, admission, routing and its texts, and the
// one-answer rule, on the compiled-in access rules with a window that needs no display.

#include "framework/internal/dispatcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/panic.hpp"
#include "config/grant_table.hpp"
#include "framework/dialog.hpp"
#include "framework/fake_backend.hpp"
#include "framework/internal/bridge_scripts.hpp"

namespace vemo::fw {
namespace {

using nlohmann::json;
using test::FakeApp;
using test::FakeWindow;

using test::Answer;
using test::RecordingSink;
using test::relayed;
using ::testing::ElementsAre;

// The fixture's app carries an invoke_handler that returns whether it served the command; when it
// returns false, the dispatcher answers "not found" itself.
class Dispatch : public ::testing::Test {
 protected:
  // The application's handler serves update_state at once and restart_app from another thread;
  // take_opened drops its responder; every other name is not served.
  Dispatch()
      : app_(detail::Hooks{.invoke_handler = [this](Invocation& call) {
          // Every name that gets past admission is recorded, so refusal cases can check that the
          // handler never ran.
          handled_.push_back(call.command);
          if (call.command == "update_state") {
            // Answering with the window's label is what RoutingTexts expects as
            // {"window":"reader"} for update_state.
            std::move(call.responder).resolve(json{{"window", call.window.label()}});
            return true;
          }
          if (call.command == "restart_app") {
            // The responder is moved to another thread and resolved there; the join makes the
            // answer land before call returns, so one answer is recorded.
            std::thread([r = std::move(call.responder)]() mutable {
              std::move(r).resolve("later");
            }).join();
            return true;
          }
          // Returning true without resolving makes the dispatcher send its own failure, "command
          // take_opened ended without an answer".
          if (call.command == "take_opened") return true;  // drops it unanswered
          return false;
        }}) {}

  // Sends a call with empty object arguments and id 1. The origin defaults to the one derived from
  // the window's current address, so only callers that pass an origin test a mismatch; the
  // RecordingSink collects the answers.
  std::vector<Answer> call(const std::shared_ptr<FakeWindow>& window, const std::string& command,
                           std::optional<std::string> origin = std::nullopt,
                           std::string key = "the-key") {
    std::vector<Answer> answers;
    detail::PageCall page_call{key, command, json::object(), 1,
                               origin.value_or(*detail::origin_of(window->address))};
    detail::dispatch(*app_.core, window, page_call, std::make_shared<RecordingSink>(answers));
    return answers;
  }

  FakeApp app_;
  std::vector<std::string> handled_;
};

// The same refusal text covers a denied label, a denied address, a disagreeing origin and a
// command outside the grants.
std::string not_allowed(const std::string& key) {
  return "Command " + key + " not allowed by ACL";
}

TEST_F(Dispatch, AdmissionByWindowLabelAndPageAddress) {
  struct Case {
    std::string label, url, command;
    bool admitted;
  };
  const Case cases[] = {
      {"reader", "vemo://localhost/", "update_state", true},
      {"reader", "vemo://localhost/index.html", "update_state", true},
      {"reader", "http://127.0.0.1:8799/?t=abc", "update_state", true},
      {"reader", "http://localhost:4000/x", "update_state", true},
      {"main", "http://127.0.0.1:8799/", "update_state", false},
      {"main", "vemo://localhost/", "update_state", false},
      {"reader", "http://[::1]:8799/", "update_state", false},
      {"reader", "https://127.0.0.1:8799/", "update_state", false},
      {"reader", "http://127.0.0.2:8799/", "update_state", false},
      {"reader", "vemo://localhost/", "Update_state", false},
      {"reader", "vemo://localhost/", "plugin:window|set_title", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " " + c.url + " " + c.command);
    // Each case gets a fresh app that shares the fixture's hooks, so handled_ still records, while
    // windows from earlier cases do not carry over.
    FakeApp fresh(app_.core->hooks());
    auto window = fresh.open(c.label, c.url);
    ASSERT_TRUE(window);
    handled_.clear();
    std::vector<Answer> answers;
    detail::dispatch(*fresh.core, window,
                     {"the-key", c.command, json::object(), 1, *detail::origin_of(c.url)},
                     std::make_shared<RecordingSink>(answers));
    // Admitted or refused, every case gets exactly one answer.
    ASSERT_EQ(answers.size(), 1u);
    if (c.admitted) {
      EXPECT_TRUE(answers[0].ok);
      EXPECT_EQ(handled_, std::vector<std::string>{c.command});
    } else {
      EXPECT_FALSE(answers[0].ok);
      EXPECT_EQ(answers[0].value, not_allowed(c.command));
      EXPECT_TRUE(handled_.empty());
    }
  }
}

// The texts differ by cause: a granted app command the handler does not serve gives "Command
// open_external not found"; a plugin family with no plugin gives "plugin tray not found"; an
// unknown command in a known family names only the part after the bar. The built-in app, window
// and webview commands answer from the core's config and the window.
TEST_F(Dispatch, RoutingTexts) {
  auto window = app_.open("reader", "vemo://localhost/");
  struct Case {
    std::string command;
    bool ok;
    json value;
  };
  const Case cases[] = {
      {"update_state", true, json{{"window", "reader"}}},
      {"open_external", false, "Command open_external not found"},  // granted, not served
      {"plugin:tray|new", false, "plugin tray not found"},
      {"plugin:menu|append", false, "plugin menu not found"},
      {"plugin:window|activity_name", false, "Command activity_name not found"},
      {"plugin:app|version", true, "0.7.2"},
      {"plugin:app|name", true, "Vemo One"},
      {"plugin:app|identifier", true, app_.core->config().bundle_identifier},
      {"plugin:window|title", true, "title"},
      {"plugin:window|get_all_windows", true, json{"reader"}},
      {"plugin:webview|get_all_webviews", true,
       json::array({{{"label", "reader"}, {"windowLabel", "reader"}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto answers = call(window, c.command);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].ok, c.ok);
    EXPECT_EQ(answers[0].value, c.value);
  }
}

// With no invoke_handler, even a granted app command is answered "not found" rather than left
// unanswered.
TEST_F(Dispatch, AppCommandsWithoutAHandlerAreNotFound) {
  FakeApp bare;
  auto window = bare.open("reader", "vemo://localhost/");
  std::vector<Answer> answers;
  detail::dispatch(*bare.core, window,
                   {"the-key", "take_opened", json::object(), 1, "vemo://localhost"},
                   std::make_shared<RecordingSink>(answers));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value, "Command take_opened not found");
}

TEST_F(Dispatch, OriginMustAgreeWithTheWebView) {
  auto window = app_.open("reader", "http://127.0.0.1:8799/page");
  for (const std::string origin : {"http://127.0.0.1:8800", "http://localhost:8799", "null", ""}) {
    SCOPED_TRACE(origin);
    const auto answers = call(window, "update_state", origin);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].value, not_allowed("update_state"));
  }
  EXPECT_TRUE(handled_.empty());
  // A page the web view shows without a host (about:blank) is never admitted.
  window->address = "about:blank";
  EXPECT_EQ(call(window, "update_state", "null")[0].value, not_allowed("update_state"));
  // The address is the one shown when the call arrives, never one an earlier call saw.
  window->address = "http://127.0.0.1:8799/page";
  EXPECT_TRUE(call(window, "update_state", "http://127.0.0.1:8799")[0].ok);
  // Admission reads the address afresh on each call: after the view moves to port 8800, the 8799
  // origin that was admitted one call earlier is refused, and 8800 is admitted.
  window->address = "http://127.0.0.1:8800/page";
  EXPECT_EQ(call(window, "update_state", "http://127.0.0.1:8799")[0].value,
            not_allowed("update_state"));
  EXPECT_TRUE(call(window, "update_state", "http://127.0.0.1:8800")[0].ok);
}

// A wrong or empty key gets no answer at all, only one stderr line naming the command and the
// window, and the handler never runs.
TEST_F(Dispatch, CallsWithoutTheInvokeKeyAreDroppedWithALogLine) {
  auto window = app_.open("reader", "vemo://localhost/");
  for (const std::string key : {"", "another-key"}) {
    ::testing::internal::CaptureStderr();
    const auto answers = call(window, "update_state", std::nullopt, key);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(log,
              "discarded a call of update_state from the window reader without the invoke key\n");
  }
  EXPECT_TRUE(handled_.empty());
}

// Both outcomes keep the one-answer rule: a dropped responder gets the dispatcher's failure, and
// an answer given from another thread still counts once.
TEST_F(Dispatch, EveryCallIsAnsweredExactlyOnce) {
  auto window = app_.open("reader", "vemo://localhost/");
  const auto dropped = call(window, "take_opened");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_FALSE(dropped[0].ok);
  EXPECT_EQ(dropped[0].value, "command take_opened ended without an answer");

  const auto later = call(window, "restart_app");
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].value, "later");
}

// Moving a Responder carries its duty to answer; a second resolve throws vemo::Panic, and the sink
// keeps only the first answer.
TEST(Responder, ASecondAnswerIsABrokenInvariant) {
  std::vector<Answer> answers;
  Responder responder(std::make_shared<RecordingSink>(answers), "x");
  Responder moved = std::move(responder);
  std::move(moved).resolve(1);
  EXPECT_THROW(std::move(moved).resolve(2), vemo::Panic);
  EXPECT_EQ(answers.size(), 1u);
}

// The arguments arrive as a JSON string inside the page's text and are parsed into an object
// ("{\"a\":1}" becomes {"a":1}). The key comes only from the relay's own field: a "key" member in
// the page's JSON is ignored, leaving "". Empty text, an array, an object without cmd and id, a
// number as cmd, and truncated text are all rejected.
TEST(RelayedCalls, ParseThePageTextOnly) {
  const auto call = detail::parse_relayed(relayed(
      {{"cmd", "update_state"}, {"args", R"({"a":1})"}, {"id", 5}}, "vemo://localhost", "k"));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->key, "k");
  EXPECT_EQ(call->command, "update_state");
  EXPECT_EQ(call->args, (json{{"a", 1}}));
  EXPECT_EQ(call->args_error, std::nullopt);
  EXPECT_EQ(call->id, 5);
  EXPECT_EQ(call->origin, "vemo://localhost");
  // A key the page wrote itself is not the relay's.
  EXPECT_EQ(detail::parse_relayed({R"({"cmd":"x","key":"k","id":1})", "o", ""})->key, "");
  for (const char* bad : {"", "[]", "{}", R"({"cmd":1,"id":1})", R"({"cmd":"x")"}) {
    EXPECT_FALSE(detail::parse_relayed({bad, "vemo://localhost", "k"})) << bad;
  }
}

// The relay posts "<key>\n<origin>\n<page text>"; the page's text may hold line breaks of its
// own, and anything short of both breaks carries no key, so it is never served.
TEST(RelayedCalls, ThePostedStringSplitsIntoKeyOriginAndText) {
  // The split is at the first two line breaks and the rest is kept byte for byte, line breaks and
  // NUL bytes included; "k\nnull\n" leaves an empty message. With a single break
  // ("the-key\n{...}") the whole string becomes the message, and key and origin stay empty.
  struct Case {
    std::string posted, key, origin, message;
  };
  const Case cases[] = {
      {"k\nvemo://localhost\n{\"cmd\":\"x\"}", "k", "vemo://localhost", "{\"cmd\":\"x\"}"},
      {"k\nhttp://127.0.0.1:8\n{\"a\":\"1\\n\"}\n\n", "k", "http://127.0.0.1:8",
       "{\"a\":\"1\\n\"}\n\n"},
      {"k\nnull\n", "k", "null", ""},
      {"\n\n{}", "", "", "{}"},
      {"the-key\n{\"cmd\":\"update_state\",\"id\":1}", "", "",
       "the-key\n{\"cmd\":\"update_state\",\"id\":1}"},
      {"{\"cmd\":\"update_state\",\"id\":1}", "", "", "{\"cmd\":\"update_state\",\"id\":1}"},
      {std::string("k\0\no\n\0x", 7), std::string("k\0", 2), "o", std::string("\0x", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.posted);
    const auto message = detail::read_relayed(c.posted);
    EXPECT_EQ(message.key, c.key);
    EXPECT_EQ(message.origin, c.origin);
    EXPECT_EQ(message.message, c.message);
  }
  // Without the breaks the call is dropped unanswered, as any call without the key is.
  FakeApp app;
  auto window = app.open("reader", "vemo://localhost/");
  ::testing::internal::CaptureStderr();
  // With no breaks, the call is logged as lacking the invoke key and gets no answer; the same call
  // with key and origin is answered as [id, ok, value], here [2,true,"0.7.2"].
  test::relay(*app.core, window,
              detail::read_relayed(R"({"cmd":"plugin:app|version","args":"{}","id":1})"));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("without the invoke key"));
  test::relay(*app.core, window,
              detail::read_relayed("the-key\nvemo://localhost\n"
                                   R"({"cmd":"plugin:app|version","args":"{}","id":2})"));
  EXPECT_THAT(window->answers, ElementsAre(R"([2,true,"0.7.2"])"));
}

// The handler echoes its arguments. A lone high or low surrogate, truncated text, and arguments
// sent as an object instead of a string all get the same "not well-formed" error. A paired
// surrogate passes, and the path plugin, not the handler, turns "a/😀/../b" into "a/b". Admission
// comes first: set_title is refused by the access rules whatever its arguments.
TEST(RelayedCalls, ArgumentsThatDoNotReadAreAnsweredWithAnError) {
  FakeApp app(detail::Hooks{.invoke_handler = [](Invocation& call) {
    std::move(call.responder).resolve(call.args);
    return true;
  }});
  auto window = app.open("reader", "vemo://localhost/");
  const std::string bad_args =
      "invalid args for command `plugin:path|normalize`: the arguments are not well-formed JSON "
      "text";
  struct Case {
    std::string command;
    json args;  // as the page's text carries them
    std::string answer;
  };
  const Case cases[] = {
      // An unpaired surrogate as JSON.stringify writes it.
      {"plugin:path|normalize", R"({"path":"a/\ud800/../b"})", "false," + json(bad_args).dump()},
      {"plugin:path|normalize", R"({"path":"a/\udc00"})", "false," + json(bad_args).dump()},
      {"plugin:path|normalize", R"({"path":)", "false," + json(bad_args).dump()},
      {"plugin:path|normalize", json{{"path", "a"}}, "false," + json(bad_args).dump()},
      {"plugin:path|normalize", R"({"path":"a/\ud83d\ude00/../b"})", R"(true,"a/b")"},
      // Refused calls say so whatever their arguments.
      {"plugin:window|set_title", R"({"title":"\ud800"})",
       R"(false,"Command plugin:window|set_title not allowed by ACL")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    window->answers.clear();
    test::relay(*app.core, window, relayed({{"cmd", c.command}, {"args", c.args}, {"id", 7}}));
    EXPECT_THAT(window->answers, ElementsAre("[7," + c.answer + "]"));
  }
}

// Page numbers become pixel coordinates only inside the coordinates' range; a huge number once
// reached an integer conversion whose result is undefined.
TEST(RelayedCalls, MonitorFromPointTakesOnlyCoordinates) {
  // x and y must be numbers within the 32-bit signed range. Fractions are taken (1919.9, 1079.5
  // fall on the 1920x1080 screen), and -0.5 or the range's ends lie on no monitor, so they answer
  // null. 1e308, 2147483648, -2147483649 and 2^63 are refused, naming the key that failed.
  FakeApp app;
  auto window = app.open("reader", "vemo://localhost/");
  const std::string screen = R"({"name":"screen","position":{"x":0,"y":0},"scaleFactor":1.0,)"
                             R"("size":{"height":1080,"width":1920}})";
  // Builds the expected refusal for a given key as the false flag joined to the JSON-encoded error
  // text.
  const auto refused = [](const char* key) {
    return "false," + json(std::string("invalid args `") + key +
                           "` for command `monitor_from_point`: expected a number from "
                           "-2147483648 to 2147483647")
                          .dump();
  };
  struct Case {
    std::string args;  // as the page's text carries them
    std::string answer;
  };
  const Case cases[] = {
      {R"({"x":10,"y":20})", "true," + screen},
      {R"({"x":1919.9,"y":1079.5})", "true," + screen},
      {R"({"x":-0.5,"y":0})", "true,null"},
      {R"({"x":2147483647,"y":-2147483648})", "true,null"},
      {R"({"x":1e308,"y":0})", refused("x")},
      {R"({"x":0,"y":-1e308})", refused("y")},
      {R"({"x":2147483648,"y":0})", refused("x")},
      {R"({"x":0,"y":-2147483649})", refused("y")},
      {R"({"x":9223372036854775808,"y":0})", refused("x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    window->answers.clear();
    test::relay(
        *app.core, window,
        relayed({{"cmd", "plugin:window|monitor_from_point"}, {"args", c.args}, {"id", 3}}));
    EXPECT_THAT(window->answers, ElementsAre("[3," + c.answer + "]"));
  }
}

// Wraps inside in as many bracket pairs as levels, for example nested(2) gives "[[1]]".
std::string nested(std::size_t levels, std::string_view inside = "1") {
  return std::string(levels, '[') + std::string(inside) + std::string(levels, ']');
}

// A hand-built envelope, posted past the page's own bridge: nesting deep enough to overflow
// the stack of whatever copies or writes it out, ids of any type, and more bytes than a call
// may have. Each is answered (or dropped) without ever building the deep value.
TEST(RelayedCalls, HostileEnvelopesAreReadWithinBounds) {
  // The handler echoes its arguments. An id that is deep, an object or missing is answered with a
  // null id, while a string id is echoed back. Arguments may nest 64 deep: {"a": nested(63)} is 1
  // + 63 = 64 and passes, and nested(64) is one too many, also inside an event payload. A deep
  // member nobody reads is ignored.
  FakeApp app(detail::Hooks{.invoke_handler = [](Invocation& call) {
    std::move(call.responder).resolve(call.args);
    return true;
  }});
  auto window = app.open("reader", "vemo://localhost/");
  const auto bad_id = [](const std::string& command) {
    return json("invalid args for command `" + command +
                "`: the call's id is not a number or a string")
        .dump();
  };
  const auto too_deep = [](const std::string& command) {
    return json("invalid args for command `" + command + "`: the arguments nest deeper than 64")
        .dump();
  };
  // 200,000 levels of brackets; the huge message wraps kMaxCallBytes letters in further JSON, so
  // it is longer than a call may be, and its expected answer names its exact size.
  const std::string deep = nested(200'000);
  const std::string huge_args = json{{"text", std::string(detail::kMaxCallBytes, 'a')}}.dump();
  const std::string huge_message =
      json{{"cmd", "update_state"}, {"args", huge_args}, {"id", 5}}.dump();
  struct Case {
    const char* name;
    std::string message;  // the page's text as the relay carries it
    std::string answer;
  };
  const Case cases[] = {
      {"deep id", R"({"cmd":"update_state","args":"{}","id":)" + deep + "}",
       "[null,false," + bad_id("update_state") + "]"},
      {"object id", R"({"cmd":"update_state","args":"{}","id":{"a":1}})",
       "[null,false," + bad_id("update_state") + "]"},
      {"no id", R"({"cmd":"update_state","args":"{}"})",
       "[null,false," + bad_id("update_state") + "]"},
      {"string id", R"({"cmd":"update_state","args":"{}","id":"x"})", R"(["x",true,{}])"},
      {"deep arguments", json{{"cmd", "update_state"}, {"args", deep}, {"id", 3}}.dump(),
       "[3,false," + too_deep("update_state") + "]"},
      {"deep event payload",
       json{{"cmd", "plugin:event|emit"},
            {"args", R"({"event":"e","payload":)" + deep + "}"},
            {"id", 3}}
           .dump(),
       "[3,false," + too_deep("plugin:event|emit") + "]"},
      {"arguments as deep as allowed",
       json{{"cmd", "update_state"}, {"args", R"({"a":)" + nested(63) + "}"}, {"id", 3}}.dump(),
       "[3,true,{\"a\":" + nested(63) + "}]"},
      {"one level more",
       json{{"cmd", "update_state"}, {"args", R"({"a":)" + nested(64) + "}"}, {"id", 3}}.dump(),
       "[3,false," + too_deep("update_state") + "]"},
      {"deep field nobody reads", R"({"cmd":"update_state","args":"{}","id":4,"x":)" + deep + "}",
       "[4,true,{}]"},
      {"larger than a call may be", huge_message,
       "error: discarded a malformed or oversized call (" + std::to_string(huge_message.size()) +
           " bytes) from the window reader"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window->answers.clear();
    // The message, origin and key are given directly, bypassing relayed, so the hand-built text
    // reaches the parser unchanged.
    test::relay(*app.core, window, {c.message, "vemo://localhost", "the-key"});
    EXPECT_THAT(window->answers, ElementsAre(c.answer));
  }
}

TEST(RelayedCalls, AnswersGoBackAsJsonTextThePageReads) {
  FakeApp app(detail::Hooks{.invoke_handler = [](Invocation& call) {
    std::move(call.responder).resolve(json{{"text", "é\u2028"}});
    return true;
  }});
  auto window = app.open("reader", "vemo://localhost/");
  test::relay(*app.core, window, relayed({{"cmd", "update_state"}, {"id", 42}}));
  EXPECT_THAT(window->answers, ElementsAre("[42,true,{\"text\":\"\\u00e9\\u2028\"}]"));
  EXPECT_TRUE(window->scripts.empty());
}

// nlohmann::json keeps object members sorted by name; resolve_ordered keeps the order written,
// state, current, b.
TEST(RelayedCalls, AnOrderedAnswerKeepsItsMembersInTheirOrder) {
  FakeApp app(detail::Hooks{.invoke_handler = [](Invocation& call) {
    std::move(call.responder)
        .resolve_ordered(nlohmann::ordered_json::parse(R"({"state":"é","current":1,"b":[]})"));
    return true;
  }});
  auto window = app.open("reader", "vemo://localhost/");
  test::relay(*app.core, window, relayed({{"cmd", "update_state"}, {"id", 7}}));
  EXPECT_THAT(window->answers,
              ElementsAre("[7,true,{\"state\":\"\\u00e9\",\"current\":1,\"b\":[]}]"));
}

// A page that asked and then gave way to another page: the answer, however late, never reaches
// the new page, which could read it through prototypes the bridge uses.
TEST(RelayedCalls, AnswersGoOnlyToThePageThatAsked) {
  // The handler keeps every responder so the test can answer later. An answer given on the main
  // thread arrives at once; one given from a worker is queued until the main thread runs its jobs.
  // A navigation before the answer, or between queueing and running the jobs, means no answer
  // arrives.
  std::vector<Responder> owed;
  FakeApp app(detail::Hooks{.invoke_handler = [&](Invocation& call) {
    owed.push_back(std::move(call.responder));
    return true;
  }});
  auto window = app.open("reader", "vemo://localhost/");
  // Clearing after the relay means only the late answer is counted.
  const auto ask = [&] {
    owed.clear();
    test::relay(*app.core, window, relayed({{"cmd", "update_state"}, {"id", 1}}));
    window->answers.clear();
  };
  const auto answer_from_a_worker = [&] {
    // The join ensures the answer is queued before the next step runs.
    std::thread([&] { std::move(owed.front()).resolve(1); }).join();
  };
  const auto answer_here = [&] { std::move(owed.front()).resolve(1); };
  const auto new_page = [&] { window->navigate("vemo://localhost/index.html"); };
  const auto run_jobs = [&] { app.core->run_posted_jobs(); };

  struct Case {
    const char* name;
    std::vector<std::function<void()>> steps;
    std::size_t answers;
  };
  const Case cases[] = {
      {"same page, main thread", {answer_here}, 1},
      {"same page, from a worker", {answer_from_a_worker, run_jobs}, 1},
      {"new page, then the answer", {new_page, answer_here}, 0},
      {"answer queued, then a new page", {answer_from_a_worker, new_page, run_jobs}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ask();
    for (const auto& step : c.steps)
      step();
    EXPECT_EQ(window->answers.size(), c.answers);
  }
}

// The scheme and host are kept and lowercased, the default port 80 is dropped, and path and query
// go; a bracketed IPv6 host stays bracketed, and addresses without a host give nullopt.
TEST(Origins, AsThePageWritesThem) {
  EXPECT_EQ(detail::origin_of("http://127.0.0.1:8799/x?t=1"), "http://127.0.0.1:8799");
  EXPECT_EQ(detail::origin_of("http://LOCALHOST:80/"), "http://localhost");
  EXPECT_EQ(detail::origin_of("http://[::1]:5/"), "http://[::1]:5");
  EXPECT_EQ(detail::origin_of("vemo://localhost/index.html"), "vemo://localhost");
  EXPECT_EQ(detail::origin_of("about:blank"), std::nullopt);
  EXPECT_EQ(detail::origin_of("data:text/html,x"), std::nullopt);
}

}  // namespace
}  // namespace vemo::fw

namespace vemo::fw {
namespace {

// Every granted key either reaches a body or fails by the dispatch rule, and only the families
// and commands the README lists as not served fail that way.
TEST(GrantedKeys, ServedOrRefusedByTheDispatchRuleAsDocumented) {
  // Families that have no plugin, so their keys fail with "plugin <family> not found".
  const std::set<std::string> absent_families{"image", "menu", "resources", "tray"};
  const std::set<std::string> unserved{"plugin:window|activity_name",
                                       "plugin:window|scene_identifier",
                                       "plugin:webview|internal_toggle_devtools"};
  // The handler answers null to every app command and the dialog plugin is loaded, so granted app
  // and dialog keys reach a body.
  test::FakeApp app(detail::Hooks{.invoke_handler =
                                      [](Invocation& call) {
                                        std::move(call.responder).resolve(nullptr);
                                        return true;
                                      }},
                    {dialog_plugin()});
  auto window = app.open("reader", "vemo://localhost/");
  for (const auto& key : config::granted_command_keys()) {
    SCOPED_TRACE(key);
    std::vector<Answer> answers;
    detail::dispatch(*app.core, window, {"the-key", key, json::object(), 1, "vemo://localhost"},
                     std::make_shared<RecordingSink>(answers));
    // Each granted key gets exactly one answer, whatever it is.
    ASSERT_EQ(answers.size(), 1u);
    // For "plugin:dialog|message" this gives substr(7, 13 - 7) = "dialog"; keys without the
    // "plugin:" prefix get "".
    const std::string family = key.starts_with("plugin:") ? key.substr(7, key.find('|') - 7) : "";
    // For a key without a bar, find gives npos, and npos + 1 wraps to 0, so command is the whole
    // key.
    const std::string command = key.substr(key.find('|') + 1);
    if (absent_families.contains(family)) {
      EXPECT_EQ(answers[0].value, "plugin " + family + " not found");
    } else if (unserved.contains(key)) {
      EXPECT_EQ(answers[0].value, "Command " + command + " not found");
    } else if (!answers[0].ok) {
      // A body ran and refused the empty arguments.
      EXPECT_THAT(answers[0].value.get<std::string>(), ::testing::StartsWith("invalid args `"));
    }
  }
}

}  // namespace
}  // namespace vemo::fw
