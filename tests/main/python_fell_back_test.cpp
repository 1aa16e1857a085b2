// A start from the bundle's resources that needed another interpreter stores a PythonFellBack
// report. Its own executable: it turns reporting on for the whole process.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "base/read_file.hpp"
#include "fake_server.hpp"
#include "main/interpreter_candidates.hpp"
#include "main/spawn_reader_server.hpp"
#include "main/terminate_server.hpp"
#include "report/report_config.hpp"
#include "report/scrub_message.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vemo::shell {
namespace {

namespace fs = std::filesystem;

TEST(PythonFellBack, TheReportCarriesTheErrorOfTheCandidateTriedBefore) {
  test::TempDir dir;
  const fs::path contents = dir.path() / "Vemo One.app" / "Contents";
  const auto paths = reader_paths_for({}, {}, contents / "MacOS" / "vemo-one");
  const test::ScopedEnv env("VEMO_READER_PYTHON", std::nullopt);
  const auto candidates = interpreter_candidates(paths);
  // The bundle's own python quits; the script announces under whichever system python comes next.
  test::fake_server(candidates.front(), "exit 0");
  test::write_script(paths.script,
                     "import sys, time\n"
                     "print('Vemo Reader prototype: http://127.0.0.1:4321', flush=True)\n"
                     "time.sleep(30)\n");
  std::size_t winner = 1;
  while (winner + 1 < candidates.size() && !fs::exists(candidates[winner]))
    ++winner;
  if (winner + 1 == candidates.size()) GTEST_SKIP() << "no python3 in the usual system places";
  const std::string want =
      winner == 1 ? candidates[0] + ": the server stopped before it announced an address"
                  : "could not start " + candidates[winner - 1] + ": No such file or directory";

  // Reporting on, towards a port nobody listens on: the report stays pending.
  const fs::path pending = dir.path() / "reports-pending";
  ASSERT_TRUE(report::store_report_config(
      {"https://127.0.0.1:9/api/1/envelope/?sentry_key=k&sentry_version=7", pending, "",
       "vemo-one@0.7.2", "production"}));

  auto started = spawn_reader_server(paths, 0, dir.path() / "server.log", "t", "0.7.2");
  ASSERT_TRUE(started) << started.error();
  terminate_server(started->child);

  std::vector<fs::path> reports;
  for (const auto& entry : fs::directory_iterator(pending))
    reports.push_back(entry.path());
  ASSERT_EQ(reports.size(), 1u);
  const std::string stored = read_whole_file(reports.front(), 64 << 20).value_or("");
  EXPECT_NE(stored.find("\"PythonFellBack\""), std::string::npos) << stored;
  // The stored value is the message after scrubbing.
  EXPECT_NE(stored.find(report::scrub_message(want)), std::string::npos)
      << stored << "\nwanted: " << report::scrub_message(want);
}

}  // namespace
}  // namespace vemo::shell
