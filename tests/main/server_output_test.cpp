/*
 * Tests the readers of the reader server's output pipes. parse_announcement pulls the base address
 * out of an announcement line; read_server_output copies stdout lines, trimmed, into the log,
 * sends each announced address down the announcement channel, and sends a closing kError when the
 * copy stops. read_server_errors copies stderr lines with only the line ending removed. Both cut
 * lines at kServerLineByteLimit on a character boundary with kLineCutMark, stop at the first line
 * that is not UTF-8, and start the log over once it is past kServerLogByteLimit. pipe_with feeds
 * bytes through a real pipe, and the run helpers collect what reached the log and the channel.
 */
#include "main/server_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/read_file.hpp"
#include "main/server_log.hpp"
#include "support/temp_dir.hpp"

namespace vemo::shell {
namespace {

using namespace std::chrono_literals;

// One parse case: the input line and the address expected, or nullopt when the line must not count
// as an announcement.
struct AnnouncementCase {
  const char* name;
  std::string line;
  std::optional<std::string> want;
};

TEST(Announcement, ReadsTheFirstHttpWordAfterThePrefix) {
  const AnnouncementCase cases[] = {
      {"plain", "Vemo Reader prototype: http://127.0.0.1:8799\n", "http://127.0.0.1:8799"},
      {"spaces, a slash and a further word",
       "   Vemo Reader prototype: http://127.0.0.1:8799/ ready", "http://127.0.0.1:8799"},
      {"three slashes", "Vemo Reader prototype: http://127.0.0.1:51234///\r\n",
       "http://127.0.0.1:51234"},
      {"a host off this computer is still an announcement",
       "Vemo Reader prototype: http://example.com/", "http://example.com"},
      {"a host the URL parser cannot read", "Vemo Reader prototype: http://[::1", "http://[::1"},
      {"only the scheme", "Vemo Reader prototype: http://", std::nullopt},
      {"only slashes after the scheme", "Vemo Reader prototype: http:////", std::nullopt},
      {"a port without a host", "Vemo Reader prototype: http://:8799", std::nullopt},
      {"a user without a host", "Vemo Reader prototype: http://user@/", std::nullopt},
      {"a query without a host", "Vemo Reader prototype: http://?x", std::nullopt},
      {"several spaces before the word", "Vemo Reader prototype:    http://[::1]:9/x",
       "http://[::1]:9/x"},
      {"unicode space around", "\u3000Vemo Reader prototype: http://h:1\u2003next\u00a0",
       "http://h:1"},
      {"https", "Vemo Reader prototype: https://127.0.0.1:8799", std::nullopt},
      {"no space after the colon", "Vemo Reader prototype:http://127.0.0.1:8799", std::nullopt},
      {"prefix only", "Vemo Reader prototype: ", std::nullopt},
      {"no word", "Vemo Reader prototype:  \t ", std::nullopt},
      {"too short", "Vemo Reader prototype: http:/", std::nullopt},
      {"letter case", "vemo reader prototype: http://127.0.0.1:8799", std::nullopt},
      {"text before the prefix", "note: Vemo Reader prototype: http://127.0.0.1:8799",
       std::nullopt},
      {"word not first", "Vemo Reader prototype: at http://127.0.0.1:8799", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_announcement(c.line), c.want);
  }
}

// Runs one reader over the bytes written into a pipe; gives what reached the log and the channel.
struct ReaderRun {
  std::string log;
  std::vector<ServerMessage> messages;
};

// Returns the read end; the detached writer closes the write end when it is done, which gives the
// reader its end of file. A failed or zero-byte write ends the loop without retrying.
rt::OwnedFd pipe_with(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Written from a thread of its own, so the bytes may exceed the pipe's buffer.
  std::thread([fd = fds[1], bytes] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }).detach();
  return rt::OwnedFd(fds[0]);
}

ReaderRun run_output_reader(const std::string& bytes) {
  test::TempDir dir;
  const auto log = dir.path() / "server.log";
  // The sender is moved into the reader, so once read_server_output returns it is gone and the
  // receiver reports the end instead of waiting.
  auto [sender, receiver] = make_announcement_channel();
  read_server_output(std::move(sender), log, pipe_with(bytes));
  // 64 << 20 caps the read at 64 MiB, and a log that was never written reads as empty.
  ReaderRun run{read_whole_file(log, 64 << 20).value_or(""), {}};
  // A deadline of now only drains messages already queued, so the loop ends at the first empty
  // receive.
  while (auto message = receiver.receive_until(std::chrono::steady_clock::now())) {
    run.messages.push_back(*message);
  }
  return run;
}

std::string run_error_reader(const std::string& bytes) {
  test::TempDir dir;
  const auto log = dir.path() / "server.log";
  read_server_errors(log, pipe_with(bytes));
  return read_whole_file(log, 64 << 20).value_or("");
}

TEST(ServerOutput, LogsLinesTrimmedAndAnnouncesEveryAnnouncement) {
  // Stdout lines lose trailing whitespace, \r and the Unicode em space included, but keep leading
  // tabs, and a last line with no feed gets one. Every announcement is sent, not only the first,
  // and the trailing slash is dropped from the address but kept in the log.
  const auto run = run_output_reader(
      "starting   \r\n"
      "Vemo Reader prototype: http://127.0.0.1:8799/\n"
      "\tindented line\u2003\n"
      "Vemo Reader prototype: http://127.0.0.1:9000\n"
      "last line without a feed  ");
  EXPECT_EQ(run.log,
            "starting\n"
            "Vemo Reader prototype: http://127.0.0.1:8799/\n"
            "\tindented line\n"
            "Vemo Reader prototype: http://127.0.0.1:9000\n"
            "last line without a feed\n");
  ASSERT_EQ(run.messages.size(), 3u);
  EXPECT_EQ(run.messages[0].kind, ServerMessage::Kind::kAddress);
  EXPECT_EQ(run.messages[0].text, "http://127.0.0.1:8799");
  EXPECT_EQ(run.messages[1].text, "http://127.0.0.1:9000");
  EXPECT_EQ(run.messages[2].kind, ServerMessage::Kind::kError);
  // The end of the stream is reported as the stopped error even after addresses were announced.
  EXPECT_EQ(run.messages[2].text, "the server stopped before it announced an address");
}

TEST(ServerOutput, ALineThatIsNotUtf8EndsTheCopyWithTheStoppedError) {
  // The \xff line and everything after it, a valid announcement included, reach neither the log
  // nor the channel.
  const auto run = run_output_reader(
      "before\n"
      "bad \xff byte\n"
      "Vemo Reader prototype: http://127.0.0.1:8799\n");
  EXPECT_EQ(run.log, "before\n");
  ASSERT_EQ(run.messages.size(), 1u);
  EXPECT_EQ(run.messages[0].kind, ServerMessage::Kind::kError);
}

TEST(ServerOutput, LinesLongerThanTheBufferStayWhole) {
  const std::string long_line(20000, 'x');
  // 20000 bytes exceed what one read takes yet stay under the line limit, so the line is joined
  // across reads and logged whole.
  const auto run = run_output_reader(long_line + "\nVemo Reader prototype: http://h:1\n");
  EXPECT_EQ(run.log, long_line + "\nVemo Reader prototype: http://h:1\n");
  ASSERT_GE(run.messages.size(), 1u);
  EXPECT_EQ(run.messages[0].text, "http://h:1");
}

TEST(ServerOutput, LinesAboveTheLimitAreCutAtACharacterAndMarked) {
  const std::string mark(kLineCutMark);
  // "é" is two bytes, so one byte short of the limit the cut would split one.
  const std::string accents = std::string(1, 'x') + [] {
    std::string text;
    while (text.size() < kServerLineByteLimit)
      text += "\u00e9";
    return text;
  }();
  const std::string head(kServerLineByteLimit, 'x');
  const std::string endless(8 * kServerLineByteLimit, 'x');  // a server that never ends its line
  struct Case {
    const char* name;
    std::string bytes;
    std::string want_log;
  };
  // A cut keeps kServerLineByteLimit bytes, or one fewer so as not to split a character, appends
  // the mark and a feed, and drops the rest up to the next feed. A line of exactly the limit
  // including its feed passes untouched. When the dropped tail holds a bad byte or a split
  // character, that line and every later one are lost, so the log stays empty.
  const Case cases[] = {
      {"one byte over, then more lines", head + "y\nnext\n", head + mark + "\nnext\n"},
      {"no line feed at all", endless, head + mark + "\n"},
      {"cut inside a character", accents + "\nnext\n",
       accents.substr(0, kServerLineByteLimit - 1) + mark + "\nnext\n"},
      {"exactly the limit with its feed", head.substr(1) + "\n", head.substr(1) + "\n"},
      // The dropped part still counts for the UTF-8 rule.
      {"bad byte in the dropped part", head + "\xff\nnever\n", ""},
      {"character split by the cut", head.substr(1) + "\xe2\x80\nnever\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_output_reader(c.bytes).log, c.want_log);
    // The stderr reader must give the same log, since none of these lines has trailing whitespace
    // to trim.
    EXPECT_EQ(run_error_reader(c.bytes), c.want_log);
  }
}

TEST(ServerOutput, AnAnnouncementAtTheStartOfACutLineStillArrives) {
  // The announcement lies inside the kept head, so it is still parsed; the second message is the
  // stopped error.
  const auto run = run_output_reader("Vemo Reader prototype: http://127.0.0.1:8799 " +
                                     std::string(2 * kServerLineByteLimit, 'x') + "\n");
  ASSERT_EQ(run.messages.size(), 2u);
  EXPECT_EQ(run.messages[0].text, "http://127.0.0.1:8799");
}

TEST(ServerOutput, TheLogStartsOverPastItsLimit) {
  struct Case {
    const char* name;
    std::uintmax_t size_before;
    std::uintmax_t size_after;
  };
  // A log strictly above the limit is emptied before the next line, leaving only "next\n", 5
  // bytes; one at exactly the limit is appended to, giving the limit plus 5.
  const Case cases[] = {
      {"above the limit", kServerLogByteLimit + 1, 5},
      {"at the limit", kServerLogByteLimit, kServerLogByteLimit + 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto log = dir.path() / "server.log";
    { std::ofstream{log}; }
    std::filesystem::resize_file(log, c.size_before);
    read_server_errors(log, pipe_with("next\n"));
    EXPECT_EQ(std::filesystem::file_size(log), c.size_after);
  }
  // A server that writes without end keeps the file near the limit.
  test::TempDir dir;
  const auto log = dir.path() / "server.log";
  std::string chatter;
  for (int i = 0; i < 30000; ++i)
    chatter += std::string(400, 'x') + "\n";  // 12 MB
  read_server_errors(log, pipe_with(chatter));
  // Each 401-byte line can carry the file one line past the limit before the next write starts it
  // over, so the bound is the limit plus one line.
  EXPECT_LE(std::filesystem::file_size(log), kServerLogByteLimit + 401);
}

TEST(ServerErrors, KeepTrailingSpacesAndDropOnlyTheLineEnding) {
  // Stderr lines keep trailing spaces and tabs; only a \n or \r\n ending is removed, and a lone \r
  // inside a line stays.
  EXPECT_EQ(run_error_reader("warning   \n"
                             "crlf line \r\n"
                             "lone cr\r stays\n"
                             "Vemo Reader prototype: http://127.0.0.1:8799\n"
                             "no feed at the end \t"),
            "warning   \n"
            "crlf line \n"
            "lone cr\r stays\n"
            "Vemo Reader prototype: http://127.0.0.1:8799\n"
            "no feed at the end \t\n");
  // \xc3 needs a continuation byte and ( is none, so that line ends the copy and the line after it
  // is never written.
  EXPECT_EQ(run_error_reader("kept\n\xc3\x28 broken\nnever seen\n"), "kept\n");
}

TEST(ServerOutput, AppendsToTheLogAndCreatesItForEveryone) {
  test::TempDir dir;
  const auto log = dir.path() / "server.log";
  // The 022 mask is in force for the first run, which creates the file, turning the 0666 creation
  // mode into 0644; the second run appends under the old mask.
  const mode_t old_mask = ::umask(022);
  read_server_errors(log, pipe_with("first\n"));
  ::umask(old_mask);
  read_server_errors(log, pipe_with("second\n"));
  EXPECT_EQ(read_whole_file(log, 64 << 20), "first\nsecond\n");
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);  // 0666 before the umask
}

TEST(ServerOutput, WithoutALogTheAnnouncementStillArrives) {
  test::TempDir dir;
  auto [sender, receiver] = make_announcement_channel();
  // The log's parent folder does not exist, so the log cannot be opened, yet the announcement is
  // still parsed and sent.
  read_server_output(std::move(sender), dir.path() / "missing" / "server.log",
                     pipe_with("Vemo Reader prototype: http://127.0.0.1:8799\n"));
  const auto message = receiver.receive_until(std::chrono::steady_clock::now());
  ASSERT_TRUE(message);
  EXPECT_EQ(message->text, "http://127.0.0.1:8799");
}

TEST(AnnouncementChannel, WaitsUntilTheDeadlineOrTheSendersEnd) {
  auto [sender, receiver] = make_announcement_channel();
  const auto start = std::chrono::steady_clock::now();
  // Nothing has been sent, so the receive blocks for the full 100 ms and then returns nothing.
  EXPECT_FALSE(receiver.receive_until(start + 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  // Moving the sender into the thread and joining destroys it, which closes the channel; the
  // receive then returns empty long before its 10 s deadline, checked against a 5 s bound.
  std::thread([s = std::move(sender)] {
    std::this_thread::sleep_for(50ms);
  }).join();  // the sender goes without sending
  const auto gone = std::chrono::steady_clock::now();
  EXPECT_FALSE(receiver.receive_until(gone + 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - gone, 5s);
}

}  // namespace
}  // namespace vemo::shell
