// direct.log on disk and the encoder of the signalling addresses.

#include "direct/direct_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/clock.hpp"
#include "direct/percent_encode.hpp"
#include "direct_test_support.hpp"

namespace vemo::direct {
namespace {

namespace fs = std::filesystem;
using test::DirectHome;
using ::testing::ElementsAre;

void write_bytes(const fs::path& path, std::size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      // Characters that mean something in a path or query must not reach the address raw.
      {" ", "%20"},
      {"/", "%2F"},
      {"+", "%2B"},
      {"%", "%25"},
      {"a&b=c?d#e", "a%26b%3Dc%3Fd%23e"},
      // Byte by byte, upper-case hex.
      {"\xC3\xA9", "%C3%A9"},
      {"Anna's Mac", "Anna%27s%20Mac"},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(percent_encode(c.in), c.want) << c.in;
}

TEST(DirectLog, AppendsOneTimedLinePerMessage) {
  DirectHome home;
  const auto before = unix_seconds();
  direct_log("serve: starting");
  direct_log("two\nlines");
  const auto after = unix_seconds();

  const std::string text = read_whole_file(home.log_path(), 1 << 20).value_or("");
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(text, m, std::regex("([0-9]+) serve: starting\n[0-9]+ two\nlines\n")))
      << text;
  const auto seconds = std::stoull(m[1]);
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  // Private when made, whatever the umask lets through.
  EXPECT_EQ(mode_of(home.log_path()), 0600u);
}

TEST(DirectLog, AnExistingFileKeepsItsMode) {
  DirectHome home;
  fs::create_directories(home.log_path().parent_path());
  write_bytes(home.log_path(), 0);
  fs::permissions(home.log_path(), fs::perms(0644));
  direct_log("a line");
  EXPECT_EQ(mode_of(home.log_path()), 0644u);
  EXPECT_THAT(home.messages(), ElementsAre("a line"));
}

TEST(DirectLog, SizeRule) {
  DirectHome home;
  fs::create_directories(home.log_path().parent_path());

  // Just past the limit: the next line starts a new file.
  write_bytes(home.log_path(), 1'000'001);
  direct_log("fresh");
  EXPECT_THAT(home.messages(), ElementsAre("fresh"));

  // Exactly at the limit: it stays, grows past it, and the call after that starts anew.
  write_bytes(home.log_path(), 1'000'000);
  direct_log("kept");
  EXPECT_GT(fs::file_size(home.log_path()), 1'000'000u);
  direct_log("after");
  EXPECT_THAT(home.messages(), ElementsAre("after"));
}

TEST(DirectLog, NeverWritesThroughALinkOrIntoAFifo) {
  DirectHome home;
  fs::create_directories(home.log_path().parent_path());
  const fs::path target = home.path() / "elsewhere";
  write_bytes(target, 1'000'001);  // a large target must not make the link go either
  fs::create_symlink(target, home.log_path());
  direct_log("through the link");
  EXPECT_TRUE(fs::is_symlink(home.log_path()));
  EXPECT_EQ(fs::file_size(target), 1'000'001u);

  // A FIFO without a reader would hold an ordinary open for ever.
  fs::remove(home.log_path());
  ASSERT_EQ(::mkfifo(home.log_path().c_str(), 0600), 0);
  direct_log("into the fifo");
  EXPECT_TRUE(fs::is_fifo(home.log_path()));
}

TEST(DirectLog, HomeUnsetOrEmpty) {
  vemo::test::TempDir cwd;
  const fs::path old_cwd = fs::current_path();
  fs::current_path(cwd.path());
  {
    vemo::test::ScopedEnv unset("HOME", std::nullopt);
    direct_log("nowhere");
    EXPECT_TRUE(fs::is_empty(cwd.path()));
  }
  {
    // An empty home leaves the relative folder under the current one.
    vemo::test::ScopedEnv empty("HOME", "");
    direct_log("relative");
  }
  {
    vemo::test::ScopedEnv not_utf8("HOME", (cwd.path() / "\xFF").string());
    direct_log("not UTF-8");
  }
  fs::current_path(old_cwd);
  const std::string text =
      read_whole_file(cwd.path() / "Library/Application Support/Vemo/direct.log", 1 << 20)
          .value_or("");
  EXPECT_EQ(text.substr(text.find(' ') + 1), "relative\n");
  EXPECT_FALSE(fs::exists(cwd.path() / "\xFF"));
}

TEST(DirectLogChanged, DropsOnlyARepeatOfItsOwnLastLine) {
  DirectHome home;
  direct_log_changed("A");
  direct_log("B");
  direct_log_changed("A");  // the memory still holds A: lines of direct_log do not count
  direct_log_changed("C");
  direct_log_changed("A");
  EXPECT_THAT(home.messages(), ElementsAre("A", "B", "C", "A"));
}

}  // namespace
}  // namespace vemo::direct
