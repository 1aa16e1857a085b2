// Child processes: start, environment, streams, waiting and signals.

#include "runtime/process.hpp"
#include "base/open_files_limit.hpp"
#include "base/text.hpp"
#include "support/scoped_env.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;
using vemo::rt::EnvChange;
using vemo::rt::ExitStatus;
using vemo::rt::ProcessSpec;
using vemo::rt::Stdio;

namespace {

ProcessSpec shell(const std::string& script) {
  ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", script};
  return spec;
}

// Reads until read() returns 0 (end of file) or -1. Errors are not reported: the text read so far
// is returned. The call blocks until every holder of the write end has closed it, which for a
// child's stream means the child has exited or closed it.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, n);
  return text;
}

// The child's status within 5 seconds; a child still running then is killed.
ExitStatus wait_briefly(vemo::rt::Child& child) {
  // 500 polls, 10 ms apart, make the 5 seconds. try_wait yields an error (empty outer), a running
  // child (empty inner) or the status.
  for (int i = 0; i < 500; ++i) {
    auto polled = child.try_wait();
    // A failed poll gives a default status, so the caller's comparison fails instead of the test
    // hanging.
    if (!polled) return {};
    if (*polled) return **polled;
    std::this_thread::sleep_for(10ms);
  }
  // Killing and then waiting reaps the child, so no zombie outlives the test. The default status
  // returned still fails the caller's check.
  child.kill(SIGKILL);
  child.wait();
  return {};
}

TEST(Process, ReportsTheExitCodeOrTheEndingSignal) {
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  // 255 is the largest exit code. With kill $$ the shell signals itself, so there is no code, only
  // the signal.
  const Case cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"exit 255", 255, std::nullopt},
      {"kill -KILL $$", std::nullopt, SIGKILL},
      {"kill -TERM $$", std::nullopt, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = vemo::rt::spawn_process(shell(c.script));
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->code, c.code);
    EXPECT_EQ(status->signal, c.signal);
  }
}

TEST(Process, TryWaitSeesARunningChildThenItsEndAndKeepsTheStatus) {
  auto child = vemo::rt::spawn_process(shell("sleep 30"));
  ASSERT_TRUE(child) << child.error();
  // Straight after the start, sleep 30 is still running, so the poll succeeds with an empty
  // status.
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_EQ(*running, std::nullopt);

  ASSERT_TRUE(child->kill(SIGKILL));
  EXPECT_EQ(wait_briefly(*child).signal, SIGKILL);
  // wait_briefly reaped the child through try_wait, not through wait.
  EXPECT_TRUE(child->reaped());
  // Once reaped, the pid may belong to someone else: no signal, the same status again.
  EXPECT_TRUE(child->kill(SIGKILL));
  // After reaping, wait returns the kept status again rather than failing.
  EXPECT_EQ(child->wait()->signal, SIGKILL);
}

TEST(Process, AppliesEnvironmentChangesOverTheInheritedOnes) {
  vemo::test::ScopedEnv env;
  // These are set in this process, so the child inherits them before spec.env is applied.
  env.set("VEMO_TEST_KEPT", "kept").set("VEMO_TEST_GONE", "gone").set("VEMO_TEST_CHANGED", "old");
  ProcessSpec spec = shell(
      "echo \"${VEMO_TEST_KEPT}|${VEMO_TEST_GONE-unset}|${VEMO_TEST_CHANGED}|"
      "${VEMO_TEST_NEW}|${VEMO_TEST_EMPTY-unset}\"");
  // nullopt removes a variable, so ${-unset} prints "unset". An empty string keeps the variable
  // set but empty, which prints nothing before the newline. VEMO_TEST_KEPT is absent from the list
  // and stays as inherited. The spaces and '=' in "a b=c" pass through intact.
  spec.env = {EnvChange{"VEMO_TEST_GONE", std::nullopt}, EnvChange{"VEMO_TEST_CHANGED", "new"},
              EnvChange{"VEMO_TEST_NEW", "a b=c"}, EnvChange{"VEMO_TEST_EMPTY", ""}};
  spec.out = Stdio::pipe;
  auto child = vemo::rt::spawn_process(spec);
  ASSERT_TRUE(child) << child.error();
  auto out = child->take_stdout();
  // The pipe is read to its end before waiting, so a child with more output could not stall on a
  // full pipe while we wait.
  EXPECT_EQ(read_all(out.get()), "kept|unset|new|a b=c|\n");
  EXPECT_TRUE(child->wait()->success());
}

TEST(Process, SeparatesOrDiscardsTheOutputStreams) {
  ProcessSpec spec = shell("echo to-out; echo to-err >&2");
  spec.out = Stdio::pipe;
  spec.err = Stdio::pipe;
  auto child = vemo::rt::spawn_process(spec);
  ASSERT_TRUE(child) << child.error();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  // A second take returns an empty handle, which tests false.
  EXPECT_FALSE(child->take_stdout());  // handed out once
  EXPECT_EQ(read_all(out.get()), "to-out\n");
  EXPECT_EQ(read_all(err.get()), "to-err\n");
  child->wait();

  // With a null stdin, read sees end of file at once, so line is empty and "[]" goes to stderr.
  // With a null stdout, the first echo is discarded and never reaches our pipe.
  ProcessSpec quiet = shell("echo nobody-reads-this; read line; echo \"[$line]\" >&2");
  quiet.in = Stdio::null;
  quiet.out = Stdio::null;
  quiet.err = Stdio::pipe;
  auto silent = vemo::rt::spawn_process(quiet);
  ASSERT_TRUE(silent);
  auto quiet_err = silent->take_stderr();
  EXPECT_EQ(read_all(quiet_err.get()), "[]\n");
  EXPECT_TRUE(silent->wait()->success());
}

// Another program can open a pipe's end again through /proc and write into it; it cannot do so
// with a socket's, so what arrives there is the child's own.
TEST(Process, AnOutputSocketCarriesOnlyWhatTheChildWrites) {
  for (const auto how : {Stdio::pipe, Stdio::socket}) {
    SCOPED_TRACE(how == Stdio::pipe ? "pipe" : "socket");
    ProcessSpec spec = shell("read line; echo \"child: $line\" >&2");
    spec.in = Stdio::pipe;
    spec.err = how;
    auto child = vemo::rt::spawn_process(spec);
    ASSERT_TRUE(child) << child.error();
    auto err = child->take_stderr();
    const std::string again = "/proc/self/fd/" + std::to_string(err.get());
    // For a socket this open fails, opened stays negative and nothing is forged. O_NONBLOCK keeps
    // the open from waiting.
    const int opened = ::open(again.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (opened >= 0) {
      EXPECT_EQ(::write(opened, "forged\n", 7), 7);
      ::close(opened);
    }
    // The child reads its line only after this write, so in the pipe case the forged text is
    // already in the stream ahead of the child's own.
    EXPECT_EQ(::write(child->take_stdin().get(), "hi\n", 3), 3);
    EXPECT_EQ(read_all(err.get()), how == Stdio::pipe ? "forged\nchild: hi\n" : "child: hi\n");
    EXPECT_TRUE(child->wait()->success());
  }
  ProcessSpec input = shell("true");
  input.in = Stdio::socket;
  // Only output streams may be sockets. A socket stdin is refused with the system text for EINVAL.
  EXPECT_EQ(vemo::rt::spawn_process(input).error(), "Invalid argument");
}

TEST(Process, TheChildGetsNoDescriptorOfOursBeyondItsStreams) {
  // Left without close-on-exec on purpose, as a careless library might, at a number that the
  // listing program would not take for itself.
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  // dup2 gives the copy at 57 no close-on-exec flag, unlike the O_CLOEXEC opens elsewhere.
  const int leaked = ::dup2(opened, 57);
  ::close(opened);
  ASSERT_EQ(leaked, 57);
  auto captured = vemo::rt::run_and_capture("sh", {"-c", "ls /proc/self/fd"});
  ::close(leaked);
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_THAT(captured->out, testing::StartsWith("0\n1\n2\n"));
  // The newlines on both sides keep a listed 157 or 570 from matching. "\n157\n" does not contain
  // "\n57\n".
  EXPECT_THAT(captured->out, testing::Not(testing::HasSubstr("\n57\n")));
}

TEST(Process, StartsWithDefaultSignalHandlingWhateverTheParentBlocks) {
  sigset_t term, previous;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // The block applies to this thread only and is undone right after the start, so only the child
  // could still carry it.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &previous), 0);
  auto child = vemo::rt::spawn_process(shell("sleep 30"));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(child);
  // Had the child inherited the block, sleep would ignore SIGTERM. wait_briefly would then time
  // out and kill it, reporting SIGKILL instead.
  ASSERT_TRUE(child->kill(SIGTERM));
  EXPECT_EQ(wait_briefly(*child).signal, SIGTERM);
}

TEST(Process, TheChildStartsWithTheOpenFilesLimitTheProcessStartedWith) {
  // Started as a desktop session starts programs, far below the hard limit, which the process
  // then raises for itself; programs that use select() or close every descriptor up to the limit
  // expect the desktop's.
  rlimit inherited{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &inherited), 0);
  // With a hard limit of 256 or less, a soft limit of 256 would leave nothing for the raise to
  // show.
  if (inherited.rlim_max <= 256) GTEST_SKIP() << "the hard limit is only " << inherited.rlim_max;
  rlimit desktop{256, inherited.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &desktop), 0);
  // The check below expects the soft limit to rise to the hard limit.
  vemo::raise_open_files_limit();
  rlimit raised{};
  ::getrlimit(RLIMIT_NOFILE, &raised);
  auto captured = vemo::rt::run_and_capture("sh", {"-c", "ulimit -Sn; ulimit -Hn"});
  ::setrlimit(RLIMIT_NOFILE, &inherited);
  EXPECT_EQ(raised.rlim_cur, inherited.rlim_max);
  ASSERT_TRUE(captured) << captured.error();
  // The child must report the 256 soft limit from before the raise and the unchanged hard limit.
  // With a hard limit of 4096 the output is "256\n4096\n".
  EXPECT_EQ(captured->out, vemo::subst("256\n{}\n", inherited.rlim_max));
}

TEST(Process, AStartThatFailsGivesTheSystemText) {
  struct Case {
    const char* program;
    const char* text;
  };
  const Case cases[] = {
      {"/nonexistent/python3", "No such file or directory"},
      {"vemo-no-such-program", "No such file or directory"},
      {"", "No such file or directory"},
      {"/dev/null", "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ProcessSpec spec;
    spec.program = c.program;
    auto child = vemo::rt::spawn_process(spec);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), c.text);
  }
}

TEST(Process, ProgramsWithoutASlashAreFoundOnTheSearchPath) {
  // The arguments reach printf one by one, unsplit by any shell. "a b" stays whole and the empty
  // string still fills the second %s, giving "a b-".
  auto captured = vemo::rt::run_and_capture("printf", {"%s-%s", "a b", ""});
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(captured->out, "a b-");
  EXPECT_TRUE(captured->status.success());
}

TEST(RunAndCapture, CollectsBothStreamsEvenWhenTheyOutgrowAPipe) {
  // 200 KB on each stream: more than a pipe holds, so reading one at a time would stall.
  auto captured = vemo::rt::run_and_capture(
      "sh", {"-c", "head -c 200000 /dev/zero; head -c 200000 /dev/zero >&2; exit 4"});
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(captured->out.size(), 200000u);
  EXPECT_EQ(captured->err.size(), 200000u);
  // Both full captures arrive together with the exit code, so the status is kept even after heavy
  // output.
  EXPECT_EQ(captured->status.code, 4);
}

TEST(RunAndCapture, AMissingProgramIsAnError) {
  // An absolute path skips the search path, so a missing file fails the start itself rather than
  // yielding a status.
  auto captured = vemo::rt::run_and_capture("/usr/bin/vemo-missing-sw_vers", {"-productVersion"});
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error(), "No such file or directory");
}

}  // namespace
