// Reporting is switched on once per process, so this suite shares one configuration: the first
// test that needs it configures it, against an envelope receiver that never answers and with one
// report already waiting from an earlier launch.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/panic.hpp"
#include "base/thread.hpp"
#include "report/configure_reports.hpp"
#include "report/panic_report.hpp"
#include "report/pending_reports.hpp"
#include "report/report_config.hpp"
#include "report/send_reports.hpp"
#include "runtime/runtime.hpp"
#include "support/envelope_receiver.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vemo::report {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

constexpr const char* kEarlierReport = "fedcba9876543210fedcba9876543210";

void write_earlier_report(const fs::path& logs) {
  const fs::path dir = logs / "reports-pending";
  fs::create_directories(dir);
  std::ofstream(dir / (std::string(kEarlierReport) + ".json"))
      << R"({"event_id":")" << kEarlierReport << R"("})";
}

struct Configured {
  test::EnvelopeReceiver receiver;
  test::TempDir logs;
  // Blanks around it and a slash after the project, as a hand-written variable may have.
  ReportSettings settings{
      .dsn = "  https://abc123@127.0.0.1:" + std::to_string(receiver.port()) + "/hang/ ",
      .public_mode = true};
  bool first = false;

  Configured() {
    write_earlier_report(logs.path());
    ::setenv("CURL_CA_BUNDLE", receiver.ca_pem().c_str(), 1);
    first = configure_reports_with(logs.path(), "0.7.2", settings);
  }
};

Configured& configured() {
  static Configured instance;
  return instance;
}

// The pending folder emptied, so each test sees only its own reports.
fs::path fresh_pending_dir() {
  const fs::path dir = configured().logs.path() / "reports-pending";
  fs::remove_all(dir);
  return dir;
}

std::vector<nlohmann::json> stored_reports(const fs::path& dir) {
  std::vector<nlohmann::json> reports;
  if (!fs::exists(dir)) return reports;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    reports.push_back(nlohmann::json::parse(in));
  }
  return reports;
}

std::string value_of(const nlohmann::json& report) {
  return report["exception"]["values"][0]["value"];
}

// Declared first: run as one process, it sees reporting still off.
TEST(ReportsOff, ARefusedDsnLeavesTheFolderAndTheReceiverAlone) {
  ASSERT_EQ(report_config(), nullptr) << "run this test in a process of its own";
  test::EnvelopeReceiver receiver;
  // Right in every part but the scheme's case, so only the refusal keeps reports from the receiver.
  test::ScopedEnv env;
  env.set("CURL_CA_BUNDLE", receiver.ca_pem().string());
  const ReportSettings refused{
      .dsn = "HTTPS://abc123@127.0.0.1:" + std::to_string(receiver.port()) + "/201",
      .public_mode = true};
  test::TempDir logs;
  write_earlier_report(logs.path());

  EXPECT_FALSE(configure_reports_with(logs.path(), "0.7.2", refused));
  EXPECT_EQ(report_config(), nullptr);
  save_pending_report(ReportKind::Panic, "nowhere to go");
  rt::block_on(send_pending_reports());
  const auto start = steady_clock::now();
  flush_pending_reports(std::chrono::seconds(3));
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(1));

  // The earlier launch's report is neither sent nor joined by a new one.
  std::vector<fs::path> pending(fs::directory_iterator(logs.path() / "reports-pending"), {});
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].stem(), kEarlierReport);
  EXPECT_TRUE(receiver.received().empty());
}

TEST(ConfigureReports, TheFirstConfigurationSendsWhatWaitsAndASecondStartsNoRun) {
  auto& setup = configured();
  ASSERT_TRUE(setup.first);
  const auto earlier_posts = [&] {
    const auto requests = setup.receiver.received();
    return std::count_if(requests.begin(), requests.end(), [](const nlohmann::json& r) {
      return r["body"].get<std::string>().starts_with(R"({"event_id":")" +
                                                      std::string(kEarlierReport));
    });
  };
  const auto give_up = steady_clock::now() + std::chrono::seconds(20);
  while (earlier_posts() == 0 && steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(earlier_posts(), 1);

  // The first run hangs on that report for its 5-second time-out; a second run would post it
  // (and the other folder's report, should it take the new record) well within this wait.
  test::TempDir other;
  write_earlier_report(other.path());
  EXPECT_FALSE(configure_reports_with(other.path(), "9.9.9", setup.settings));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(setup.receiver.received().size(), 1u);
}

TEST(ConfigureReports, TheFirstRecordStaysAndTheHookGoesInOnce) {
  auto& setup = configured();
  ASSERT_TRUE(setup.first);
  const ReportConfig* config = report_config();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->envelope_url, "https://127.0.0.1:" + std::to_string(setup.receiver.port()) +
                                      "/api/hang/envelope/?sentry_key=abc123&sentry_version=7");
  EXPECT_EQ(config->pending_dir, setup.logs.path() / "reports-pending");
  EXPECT_EQ(config->release, "vemo-one@0.7.2");
  EXPECT_EQ(config->environment, "production");
  EXPECT_EQ(config->os_version, "");  // no sw_vers on this system

  test::TempDir other;
  EXPECT_FALSE(configure_reports_with(other.path(), "9.9.9", setup.settings));
  EXPECT_EQ(report_config(), config);
  EXPECT_EQ(report_config()->release, "vemo-one@0.7.2");

  // One hook in the chain: one panic, one report.
  const fs::path dir = fresh_pending_dir();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(run_and_join([] { panic("counted once"); }, {}).value() == false);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(stored_reports(dir).size(), 1u);
}

TEST(ReportPanic, APanicInAThreadStoresOneReportAndEndsOnlyThatThread) {
  configured();
  const fs::path dir = fresh_pending_dir();
  std::atomic<bool> other_thread_went_on{false};
  std::atomic<bool> panicked_thread_went_on{false};

  testing::internal::CaptureStderr();
  unsigned line = 0;
  const auto panicked = run_and_join(
      [&] {
        line = __LINE__ + 1;
        panic("index out of bounds");
        panicked_thread_went_on = true;
      },
      {});
  const auto other = run_and_join([&] { other_thread_went_on = true; }, {});
  const std::string printed = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(panicked && other);
  EXPECT_FALSE(*panicked);
  EXPECT_FALSE(panicked_thread_went_on);
  EXPECT_TRUE(*other && other_thread_went_on);
  // The hook that was in place before still printed the panic.
  EXPECT_NE(printed.find("panicked at"), std::string::npos) << printed;
  EXPECT_NE(printed.find("index out of bounds"), std::string::npos) << printed;

  const auto reports = stored_reports(dir);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["exception"]["values"][0]["type"], "Panic");
  EXPECT_EQ(value_of(reports[0]),
            "configured_reports_test.cpp:" + std::to_string(line) + ": index out of bounds");
}

TEST(ReportPanic, APanicInATaskStoresAReportAndTheRunTimeGoesOn) {
  configured();
  const fs::path dir = fresh_pending_dir();
  testing::internal::CaptureStderr();
  const bool finished = rt::block_on([]() -> rt::Task<void> {
    panic("task gave up");
    co_return;
  }());
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(finished);
  EXPECT_EQ(rt::block_on([]() -> rt::Task<int> { co_return 7; }()), 7);
  const auto reports = stored_reports(dir);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(value_of(reports[0]).ends_with(": task gave up"));
}

TEST(ReportPanic, StoredValueForLocationsAndPayloads) {
  configured();
  struct Case {
    PanicInfo info;
    const char* message;
    const char* stored;
  };
  const Case cases[] = {
      {{"index out of bounds", "src/launch", 42, 7},
       "launch:42: index out of bounds",
       "launch:42: index out of bounds"},
      {{"", "src/launch", 42, 7}, "launch:42: ", "launch:42:"},
      {{"uncaught exception: e", "src/launch", 42, 7, false}, "launch:42: ", "launch:42:"},
      {{"uncaught exception: e", "", 0, 0, false}, ":0: ", ":0:"},
      {{"x", "C:\\work\\src\\main.cpp", 9, 1}, "main.cpp:9: x", "main.cpp:9: x"},
      {{"x", "plain.cpp", 1, 1}, "plain.cpp:1: x", "plain.cpp:1: x"},
      {{"could not read /Users/me/a.txt", "a/b\\c.cpp", 3, 1},
       "c.cpp:3: could not read /Users/me/a.txt",
       "c.cpp:3: could not read <path>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(panic_report_message(c.info), c.message);
    const fs::path dir = fresh_pending_dir();
    bool previous_ran = false;
    report_panic(c.info, [&](const PanicInfo& seen) { previous_ran = seen.line == c.info.line; });
    EXPECT_TRUE(previous_ran);
    const auto reports = stored_reports(dir);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(value_of(reports[0]), c.stored);
  }
}

unsigned gave_up_line = 0;
void raise_panic() {
  gave_up_line = __LINE__ + 1;
  panic("gave up");
}
void raise_runtime_error() {
  throw std::runtime_error("disk said no");
}
void raise_int() {
  throw 42;
}

using Raise = void (*)();

bool finished_as_task(Raise raise) {
  return rt::block_on([](Raise body) -> rt::Task<void> {
    body();
    co_return;
  }(raise));
}

bool finished_as_thread(Raise raise) {
  return run_and_join(raise, {}).value();
}

// Another exception that escapes carries no text of its own and no location: only the location
// part is stored, while the printed message still says what escaped.
TEST(ReportPanic, OnlyAPanicsOwnTextIsReported) {
  configured();
  struct Case {
    const char* name;
    Raise raise;
    bool own_text;
    const char* printed;
  };
  const Case cases[] = {
      {"runtime_error", raise_runtime_error, false, "uncaught exception: disk said no"},
      {"int", raise_int, false, "uncaught exception of unknown type"},
      {"panic", raise_panic, true, "gave up"},
  };
  const std::pair<const char*, bool (*)(Raise)> places[] = {{"task", finished_as_task},
                                                            {"thread", finished_as_thread}};
  for (const auto& c : cases) {
    for (const auto& [where, finished] : places) {
      SCOPED_TRACE(std::string(c.name) + " in a " + where);
      const fs::path dir = fresh_pending_dir();
      testing::internal::CaptureStderr();
      EXPECT_FALSE(finished(c.raise));
      const std::string printed = testing::internal::GetCapturedStderr();
      EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
      const auto reports = stored_reports(dir);
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(value_of(reports[0]),
                c.own_text
                    ? "configured_reports_test.cpp:" + std::to_string(gave_up_line) + ": gave up"
                    : std::string(":0:"));
    }
  }
}

TEST(FlushPendingReports, GivesUpAfterItsDeadlineAndKeepsTheReport) {
  configured();
  const fs::path dir = fresh_pending_dir();
  save_pending_report(ReportKind::StartFailed, "Vemo One could not start: no reader folder");
  ASSERT_EQ(stored_reports(dir).size(), 1u);

  const auto start = steady_clock::now();
  flush_pending_reports(std::chrono::seconds(3));
  const auto took = steady_clock::now() - start;
  // The receiver never answers: the 3-second deadline ends the run before the 5-second
  // time-out of the request would.
  EXPECT_GE(took, std::chrono::milliseconds(2500));
  EXPECT_LT(took, std::chrono::milliseconds(4500));
  EXPECT_EQ(stored_reports(dir).size(), 1u);
}

}  // namespace
}  // namespace vemo::report
