/*
 * Tests start_reader_server and spawn_reader_server against fake servers written as shell scripts.
 * start_reader_server tries the candidate interpreters in turn and takes the first that prints an
 * announcement on stdout within the deadline; a candidate that times out is terminated and reaped,
 * and on total failure only the last error is returned. For a start from resources, a success
 * after an earlier failure carries that failure in fell_back. spawn_reader_server builds the
 * candidates, arguments and environment itself, taking the candidate from VEMO_READER_PYTHON when
 * it is set.
 */
#include "main/spawn_reader_server.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include "base/panic.hpp"
#include "base/read_file.hpp"
#include "base/text.hpp"
#include "fake_server.hpp"
#include "main/interpreter_candidates.hpp"
#include "main/terminate_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vemo::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAnnounce = "echo 'Vemo Reader prototype: http://127.0.0.1:4321/ ready'";

class SpawnReaderServer : public testing::Test {
 protected:
  fs::path log() const { return dir_.path() / "logs" / "server.log"; }
  fs::path pid_file(const std::string& name) const { return dir_.path() / (name + ".pid"); }
  // The pid_file path handed to fake_server is the file that gone reads afterwards to find the
  // fake's process.
  std::string fake(const std::string& name, const std::string& body) const {
    return test::fake_server(dir_.path() / name, body, pid_file(name)).string();
  }
  // A one-second deadline keeps the timeout cases short; the log folder is created first because
  // these tests read what the server wrote there.
  ServerStart start_with(std::vector<std::string> candidates) const {
    fs::create_directories(log().parent_path());
    ServerStart start;
    start.candidates = std::move(candidates);
    start.arguments = {"-u", "serve_reader.py"};
    start.server_log = log();
    start.deadline = 1s;
    return start;
  }
  // Whether the fake's process is gone and reaped.
  bool gone(const std::string& name) const {
    const auto text = read_whole_file(pid_file(name), 64 << 20).value_or("");
    if (text.empty()) return false;
    // kill with signal 0 only probes. ESRCH means there is no such process, which holds only once
    // the child has been reaped, since a zombie still answers.
    return ::kill(std::stoi(text), 0) != 0 && errno == ESRCH;
  }
  std::string timeout_text(const std::string& candidate) const {
    return subst(
        "{} did not start the reader within 1 seconds.\nThe server's own account is in:\n{}",
        candidate, log());
  }

  test::TempDir dir_;
};

TEST_F(SpawnReaderServer, NoAnnouncementMeansTheTimeOutAndATerminatedServer) {
  const struct {
    const char* name;
    const char* body;
  } cases[] = {
      {"https", "echo 'Vemo Reader prototype: https://127.0.0.1:8799'\nexec sleep 30"},
      {"no-space", "echo 'Vemo Reader prototype:http://127.0.0.1:8799'\nexec sleep 30"},
      {"on-stderr", "echo 'Vemo Reader prototype: http://127.0.0.1:8799' >&2\nexec sleep 30"},
      {"no host",
       "echo 'Vemo Reader prototype: http://'\necho 'Vemo Reader prototype: http:////'\n"
       "exec sleep 30"},
      {"late", "sleep 2\necho 'Vemo Reader prototype: http://127.0.0.1:8799'\nexec sleep 30"},
      {"silent", "exec sleep 30"},
  };
  // Each body prints no accepted announcement within the one-second deadline: an https or unspaced
  // one, one on stderr, host-less ones, one after a two-second sleep, or nothing at all. Each ends
  // in the timeout error, with the fake terminated and reaped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string candidate = fake(c.name, c.body);
    const auto attempt = start_reader_server(start_with({candidate}));
    ASSERT_FALSE(attempt.server);
    EXPECT_EQ(attempt.server.error(), timeout_text(candidate));
    EXPECT_TRUE(gone(c.name));
  }
  // The lines were copied all the same, stdout's and stderr's alike.
  const auto logged = read_whole_file(log(), 64 << 20).value_or("");
  // The rejected announcement lines still reach the log, which shows they were read and refused,
  // not missed.
  EXPECT_NE(logged.find("Vemo Reader prototype: https://127.0.0.1:8799\n"), std::string::npos);
  EXPECT_NE(logged.find("Vemo Reader prototype:http://127.0.0.1:8799\n"), std::string::npos);
}

TEST_F(SpawnReaderServer, EachFailureIsNamedAndTheNextCandidateTried) {
  const std::string quits = fake("quits", "echo 'about to leave'\nexit 0");
  const std::string serves = fake("serves", std::string(kAnnounce) + "\nexec sleep 30");
  const std::string missing = (dir_.path() / "no-such-python").string();

  // missing cannot be started, quits exits after one line without announcing, and serves
  // announces; the start reaches serves and reports its address without the trailing slash.
  auto attempt = start_reader_server(start_with({missing, quits, serves}));
  ASSERT_TRUE(attempt.server) << attempt.server.error();
  EXPECT_EQ(attempt.server->base_address, "http://127.0.0.1:4321");
  EXPECT_FALSE(attempt.fell_back);  // not a bundle's list
  EXPECT_TRUE(gone("quits"));
  // The started child keeps running until terminate_server, after which gone confirms it was
  // reaped.
  terminate_server(attempt.server->child);
  EXPECT_TRUE(gone("serves"));

  const struct {
    std::vector<std::string> candidates;
    std::string error;
  } failures[] = {
      {{missing}, "could not start " + missing + ": No such file or directory"},
      {{""}, "could not start : No such file or directory"},
      // Only the last candidate's error is returned.
      {{missing, quits}, quits + ": the server stopped before it announced an address"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.error);
    const auto failed = start_reader_server(start_with(f.candidates));
    ASSERT_FALSE(failed.server);
    EXPECT_EQ(failed.server.error(), f.error);
  }
  // No list is empty; one that were would be a broken invariant, not a failed start.
  EXPECT_THROW(start_reader_server(start_with({})), Panic);
}

TEST_F(SpawnReaderServer, ABundleStartThatFellBackCarriesThePreviousError) {
  const std::string own = fake("own", "exit 1");
  const std::string quits = fake("quits", "exit 0");
  const std::string serves = fake("serves", std::string(kAnnounce) + "\nexec sleep 30");

  // own exits with 1 and quits with 0 before serves succeeds; fell_back holds the error of quits,
  // the failure just before the success.
  auto start = start_with({own, quits, serves});
  start.from_resources = true;
  auto attempt = start_reader_server(start);
  ASSERT_TRUE(attempt.server) << attempt.server.error();
  ASSERT_TRUE(attempt.fell_back);
  EXPECT_EQ(*attempt.fell_back, quits + ": the server stopped before it announced an address");
  terminate_server(attempt.server->child);

  // When the first candidate serves, nothing fell back, even for a start from resources.
  auto first = start_with({serves, quits});
  first.from_resources = true;
  auto direct = start_reader_server(first);
  ASSERT_TRUE(direct.server);
  EXPECT_FALSE(direct.fell_back);
  terminate_server(direct.server->child);
}

TEST_F(SpawnReaderServer, TheServerGetsItsCommandLineAndEnvironment) {
  const auto args_file = dir_.path() / "args";
  const auto env_file = dir_.path() / "env";
  // The fake writes each argument on its own line and dumps its environment before announcing, so
  // the files hold what the spawned process actually received.
  const std::string serves =
      fake("serves", "for a in \"$@\"; do echo \"$a\"; done > '" + args_file.string() +
                         "'\nenv > '" + env_file.string() + "'\n" + kAnnounce + "\nexec sleep 30");
  ReaderPaths paths;
  paths.root = dir_.path() / "reader";
  paths.script = paths.root / "serve_reader.py";
  paths.library = dir_.path() / "data" / "library.sqlite3";
  test::ScopedEnv variables;
  // The account and models variables are set empty here, and the server must receive both as empty
  // values.
  variables.set("VEMO_READER_PYTHON", serves)
      .set("VEMO_ACCOUNT_URL", "")
      .set("VEMO_MODELS_URL", "");
  auto started = spawn_reader_server(paths, 0, log(), "feedc0de", "9.8.7");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->base_address, "http://127.0.0.1:4321");
  terminate_server(started->child);

  std::string want_args;
  for (const auto& a : server_arguments(paths, 0, "feedc0de"))
    want_args += a + "\n";
  EXPECT_EQ(read_whole_file(args_file, 64 << 20), want_args);
  // A leading feed lets every variable be matched as \nNAME=value\n, so a name that ends another
  // name cannot match by mistake.
  const auto env = "\n" + read_whole_file(env_file, 64 << 20).value_or("");
  for (const auto* line : {"\nVEMO_ACCOUNT_URL=\n", "\nVEMO_MODELS_URL=\n",
                           "\nVEMO_APP_VERSION=9.8.7\n", "\nPYTHONDONTWRITEBYTECODE=1\n"}) {
    EXPECT_NE(env.find(line), std::string::npos) << line;
  }
  EXPECT_NE(env.find("\nPYTHONPATH=" + paths.root.string() + "\n"), std::string::npos);
  // Only the presence of the proof key is checked, not its value.
  EXPECT_NE(env.find("\nVEMO_SHELL_PROOF_KEY="), std::string::npos);
}

TEST_F(SpawnReaderServer, AnEmptyVemoReaderPythonIsTheOnlyCandidate) {
  // reader_paths_for is given an executable path inside an app bundle; with VEMO_READER_PYTHON set
  // empty, the empty text is the sole candidate and fails as a missing file.
  ReaderPaths paths = reader_paths_for({}, {}, dir_.path() / "A.app" / "Contents" / "MacOS" / "x");
  const test::ScopedEnv env("VEMO_READER_PYTHON", "");
  const auto started = spawn_reader_server(paths, 8799, log(), "t", "1.0.0");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "could not start : No such file or directory");
}

}  // namespace
}  // namespace vemo::shell
