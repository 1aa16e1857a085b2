/*
 * Checks, in real time, that spawn_reader_server waits a full thirty seconds for a server that
 * never announces an address before giving up. A fake interpreter that only sleeps is chosen
 * through VEMO_READER_PYTHON, so the start runs out its deadline, and the error names that
 * interpreter and the log file.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/text.hpp"
#include "fake_server.hpp"
#include "main/spawn_reader_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vemo::shell {
namespace {

TEST(SpawnReaderServerDeadline, ASilentServerGetsThirtySecondsBeforeTheTimeOut) {
  const test::TempDir dir;
  const auto log = dir.path() / "server.log";
  const std::string silent = test::fake_server(dir.path() / "silent", "exec sleep 120").string();
  ReaderPaths paths;
  paths.root = dir.path() / "reader";
  paths.script = paths.root / "serve_reader.py";
  paths.library = dir.path() / "library.sqlite3";
  const test::ScopedEnv only_this("VEMO_READER_PYTHON", silent);

  const auto begun = std::chrono::steady_clock::now();
  // The port and the token are arbitrary here; only the wait and the error text are checked.
  const auto started = spawn_reader_server(paths, 0, log, "t", "1.0.0");
  const auto took = std::chrono::steady_clock::now() - begun;

  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            subst("{} did not start the reader within 30 seconds.\nThe server's own account is "
                  "in:\n{}",
                  silent, log));
  // Only a lower bound is checked, so time spent after the deadline does not fail the test.
  EXPECT_GE(took, std::chrono::seconds(30));
}

}  // namespace
}  // namespace vemo::shell
