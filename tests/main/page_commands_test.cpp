/*
 * Tests handle_page_command, the shell's handler for commands sent by a page, against a fake
 * application. Each call is built with page_call, handed to the handler with CommandPorts whose
 * opener and local-network probe are test lambdas, and its answer awaited, either directly or, for
 * the folder pickers, by draining the fake main thread. The cases cover exact name matching, the
 * one-time take_opened hand-over, vetting of open_external addresses, argument errors found before
 * a body runs, the update status, and restart_app after a quit has already stopped the server.
 */
#include "main/page_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/paths.hpp"
#include "main/opened_list.hpp"
#include "main/reader_server.hpp"
#include "page_call.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "update/install_state.hpp"

namespace vemo::shell {
namespace {

using fw::test::Answer;
using fw::test::FakeApp;
using nlohmann::json;
using test::page_call;

// The opener records what it was handed instead of starting a browser.
struct Recorder {
  // Each address the opener was handed, in call order.
  std::vector<std::string> opened;
  // The lambdas capture this, so the Recorder must outlive every call made with these ports; the
  // network probe does nothing.
  CommandPorts ports() {
    CommandPorts ports;
    ports.open_external = [this](const std::string& address) -> Result<void> {
      opened.push_back(address);
      return {};
    };
    ports.ask_local_network = [] {};
    return ports;
  }
};

// The handler must claim the command and answer within page_call's default wait; a missing answer
// fails the test and becomes a false answer reading "no answer", so later comparisons still run.
Answer run(FakeApp& app, const std::string& command, const CommandPorts& ports,
           json args = json::object()) {
  auto call = page_call(app, command, std::move(args));
  EXPECT_TRUE(handle_page_command(call.call, ports)) << command;
  auto answer = call.answer->wait();
  EXPECT_TRUE(answer) << command << " gave no answer";
  return answer.value_or(Answer{false, "no answer"});
}

TEST(PageCommands, NamesMatchExactlyAndUnknownOnesAreLeftToTheFramework) {
  FakeApp app;
  Recorder recorder;
  // A changed letter case, a trailing space, a hyphen for the underscore and an empty name all
  // miss, so names match byte for byte.
  for (const char* name : {"Take_opened", "take_opened ", "TAKE_OPENED", "open-external", ""}) {
    auto call = page_call(app, name);
    EXPECT_FALSE(handle_page_command(call.call, recorder.ports())) << name;
    // Not handled: the call still owes its answer, which the framework gives.
    EXPECT_TRUE(static_cast<bool>(call.call.responder)) << name;
  }
}

TEST(PageCommands, TakeOpenedHandsOverTheListOnceInOrder) {
  FakeApp app;
  Recorder recorder;
  // Both batches go into the same process-wide list that take_opened drains: repeats drop, giving
  // /p, /q, /r in first-seen order, and the second take finds it empty.
  add_opened_items({"/p", "/q", "/p"});
  add_opened_items({"/q", "/r"});
  EXPECT_EQ(run(app, "take_opened", recorder.ports()), (Answer{true, {"/p", "/q", "/r"}}));
  EXPECT_EQ(run(app, "take_opened", recorder.ports()), (Answer{true, json::array()}));
}

TEST(PageCommands, OpenExternalVetsTheAddressBeforeTheOpenerSeesIt) {
  const std::string https = "https://";
  // Prefix plus letters make exactly 2048 bytes, the longest accepted; the 2049-byte case adds one
  // letter.
  const std::string exactly_2048 = https + std::string(2048 - https.size(), 'a');
  struct Case {
    std::string name;
    std::string url;
    std::optional<std::string> opens;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {"spaces around are trimmed", "  https://example.com/a \t\n", "https://example.com/a"},
      {"no-break space and ideographic space are white space", "\u00a0https://example.com/\u3000",
       "https://example.com/"},
      {"the bare prefix", "https://", "https://"},
      {"2048 bytes after trimming", " " + exactly_2048 + " ", exactly_2048},
      {"2049 bytes", exactly_2048 + "a", std::nullopt},
      {"http", "http://example.com/", std::nullopt},
      {"scheme in capitals", "HTTPS://example.com/", std::nullopt},
      {"empty", "", std::nullopt},
      {"spaces only", "   ", std::nullopt},
      {"line feed inside", "https://a.example/\nhttps://b.example/", std::nullopt},
      {"carriage return inside", "https://a.example/\rx", std::nullopt},
      {"NUL inside", std::string("https://a.example/\0x", 20), std::nullopt},
      {"another scheme", "file:///etc/passwd", std::nullopt},
  };
  FakeApp app;
  for (const auto& c : cases) {
    // A fresh Recorder per case, so opened holds only this case's address.
    Recorder recorder;
    const Answer answer = run(app, "open_external", recorder.ports(), {{"url", c.url}});
    if (c.opens) {
      EXPECT_EQ(answer, (Answer{true, nullptr})) << c.name;
      EXPECT_EQ(recorder.opened, std::vector<std::string>{*c.opens}) << c.name;
    } else {
      EXPECT_EQ(answer, (Answer{false, "that address is not allowed"})) << c.name;
      EXPECT_TRUE(recorder.opened.empty()) << c.name;
    }
  }
}

TEST(PageCommands, AnOpenerThatCannotStartIsReportedWithTheSystemsText) {
  FakeApp app;
  CommandPorts ports;
  // The opener's failure text is placed in parentheses after "could not open the browser", with a
  // false answer.
  ports.open_external = [](const std::string&) -> Result<void> {
    return fail("No such file or directory");
  };
  EXPECT_EQ(run(app, "open_external", ports, {{"url", "https://example.com"}}),
            (Answer{false, "could not open the browser (No such file or directory)"}));
}

TEST(PageCommands, ArgumentErrorsAreTheFrameworksAndTheBodyDoesNotRun) {
  FakeApp app;
  Recorder recorder;
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // Each message names the argument and the command; the body never runs, so nothing is opened and
  // no dialog appears.
  const std::vector<Case> cases = {
      {"open_external", json::object(),
       "invalid args `url` for command `open_external`: missing required key url"},
      {"open_external",
       {{"url", 7}},
       "invalid args `url` for command `open_external`: expected a string"},
      {"update_now", json::object(),
       "invalid args `download` for command `update_now`: missing required key download"},
      {"update_now",
       {{"download", "yes"}},
       "invalid args `download` for command `update_now`: expected a boolean"},
      {"sharing_proof",
       {{"accountId", 12}},
       "invalid args `accountId` for command `sharing_proof`: expected a string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(app, c.command, recorder.ports(), c.args), (Answer{false, c.error}))
        << c.command << " " << c.args.dump();
  EXPECT_TRUE(recorder.opened.empty());
  // Even sharing_proof, refused at its argument, must not have shown its consent dialog.
  EXPECT_TRUE(app.backend->shown.empty()) << "no consent dialog for a refused call";
}

// The command reaches the process-wide status and names the running version; the update runs
// themselves are tested with self-update, against an update host of their own.
TEST(PageCommands, UpdateStateAnswersTheStatusWithTheRunningVersion) {
  FakeApp app;
  Recorder recorder;
  // The full idle status: every field present with an empty or zero value, and "current" carrying
  // the running version.
  const json idle = {{"state", "idle"}, {"current", "0.7.2"}, {"version", ""},
                     {"notes", ""},     {"notes_ar", ""},     {"received", 0},
                     {"total", 0},      {"step", ""},         {"error", ""}};
  EXPECT_EQ(run(app, "update_state", recorder.ports()), (Answer{true, idle}));
}

TEST(PageCommands, AskLocalNetworkSendsTheProbeAndAnswersNull) {
  FakeApp app;
  // Static, so the lambda can reach it without a capture.
  static int probes = 0;
  CommandPorts ports;
  ports.ask_local_network = [] { ++probes; };
  EXPECT_EQ(run(app, "ask_local_network", ports), (Answer{true, nullptr}));
  EXPECT_EQ(probes, 1);
}

// The install routine runs once per process: this test needs a process of its own (as CTest
// runs each test).
TEST(PageCommands, RestartAfterAQuitStoppedTheServerAnswersNullAndLogsTheRequest) {
  // The install state is process-wide; any earlier install in this process leaves it non-idle.
  ASSERT_EQ(update::install_state(), update::InstallState::idle) << "run this test on its own";
  vemo::test::TempDir home;
  // HOME points at a fresh temporary folder only while env is in scope.
  vemo::test::ScopedEnv env("HOME", home.path().string());
  FakeApp app;
  Recorder recorder;
  add_opened_items({"/kept"});
  // Runs the install the way a quit would, stopping the reader server first, so restart_app finds
  // it already done.
  ASSERT_TRUE(
      update::install_with_lock(app.handle(), false, stop_reader_server));  // the quit came first

  // The restart answers null without ending the app, and the waiting "/kept" item is not saved.
  EXPECT_EQ(run(app, "restart_app", recorder.ports()), (Answer{true, nullptr}));
  EXPECT_TRUE(app.ended.empty()) << "no restart";
  const auto cache = fw::app_cache_dir(app.handle());
  ASSERT_TRUE(cache);
  EXPECT_FALSE(std::filesystem::exists(*cache / "opened.json")) << "nothing saved";

  const auto logs = fw::app_log_dir(app.handle());
  ASSERT_TRUE(logs);
  std::ifstream log(*logs / "update.log");
  std::stringstream text;
  text << log.rdbuf();
  // MatchesRegex must match the whole text, so the log holds exactly one line: a bracketed number,
  // then the message.
  EXPECT_THAT(text.str(), ::testing::MatchesRegex(
                              "\\[[0-9]+\\] restart: the reading server stops, then the update "
                              "is put in place\n"));
}

}  // namespace
}  // namespace vemo::shell

namespace vemo::shell {
namespace {

// Drains the fake main thread until the call is answered: the pickers run there.
Answer answer_through_main_thread(FakeApp& app, test::PageCall& call) {
  // Ten seconds in all, polled in 5 ms waits between runs of the posted jobs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // The pickers run as jobs posted to the fake main thread, which runs them only when drained
    // here.
    app.core->run_posted_jobs();
    if (auto answer = call.answer->wait(std::chrono::milliseconds(5))) return *answer;
  }
  return {false, "no answer"};
}

TEST(PageCommands, CancelledPickersAnswerAnEmptyList) {
  FakeApp app;  // its pickers answer as cancelled
  for (const char* command : {"choose_folders", "choose_books_or_folders"}) {
    auto call = page_call(app, command);
    // Empty ports suffice: neither picker uses the opener or the probe.
    ASSERT_TRUE(handle_page_command(call.call, CommandPorts{}));
    EXPECT_EQ(answer_through_main_thread(app, call), (Answer{true, json::array()})) << command;
  }
}

TEST(PageCommands, TheBooksChooserAnswersEmptyOnceTheLoopTakesNoJobs) {
  FakeApp app;
  // With the main queue closed the picker job cannot run; the handler must still answer with an
  // empty list, so a plain wait is enough.
  app.core->close_main_queue();
  auto call = page_call(app, "choose_books_or_folders");
  ASSERT_TRUE(handle_page_command(call.call, CommandPorts{}));
  EXPECT_EQ(call.answer->wait(), (Answer{true, json::array()}));
}

}  // namespace
}  // namespace vemo::shell
