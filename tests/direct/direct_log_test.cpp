// direct.log on disk and the encoder of the signalling addresses.

#include "direct/direct_log.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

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

// The process's descriptor table full for one scope: the soft limit lowered to just above the
// descriptors open now and every number below it taken, then both given back.
class ShortOfDescriptors {
 public:
  ShortOfDescriptors() {
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 8;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit");
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;)
      taken_.push_back(fd);
    full_ = errno == EMFILE;
  }
  ~ShortOfDescriptors() {
    for (const int fd : taken_)
      ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // Whether no descriptor can be had, checked again.
  bool full() const {
    const int fd = ::dup(STDERR_FILENO);
    if (fd >= 0) ::close(fd);
    return full_ && fd < 0 && errno == EMFILE;
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
  bool full_ = false;
};

// A line written while the process has no descriptor to spare still reaches the file that an
// earlier line opened, and still follows what happened to that file meanwhile: the descriptor the
// log gives up for a file that is no longer at its path is the one it opens the new file with.
TEST(DirectLog, ALineStillGoesInWhenDescriptorsRunShort) {
  struct Case {
    const char* name;
    // What happens to the log between the earlier line and the next, with descriptors short.
    std::function<void(const DirectHome&)> meanwhile;
    std::vector<std::string> want;
  };
  const fs::path moved = "moved.log";
  const Case cases[] = {
      {"nothing", [](const DirectHome&) {}, {"before", "while short"}},
      {"grown past the limit",
       [](const DirectHome& home) { ASSERT_EQ(::truncate(home.log_path().c_str(), 1'000'001), 0); },
       {"while short"}},
      {"removed", [](const DirectHome& home) { fs::remove(home.log_path()); }, {"while short"}},
      // The kept file is still there under another name: the line must not follow it.
      {"moved away",
       [&](const DirectHome& home) { fs::rename(home.log_path(), home.path() / moved); },
       {"while short"}},
      {"renamed over",
       [](const DirectHome& home) { fs::rename(home.path() / "other.log", home.log_path()); },
       {"another file", "while short"}},
      {"replaced by a link",
       [&](const DirectHome& home) {
         fs::rename(home.log_path(), home.path() / moved);
         fs::create_symlink(home.path() / moved, home.log_path());
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectHome home;
    direct_log("before");
    std::ofstream(home.path() / "other.log") << "1 another file\n";
    {
      ShortOfDescriptors short_of_descriptors;
      ASSERT_TRUE(short_of_descriptors.full());
      c.meanwhile(home);
      direct_log("while short");
    }
    EXPECT_THAT(home.messages(), ::testing::ContainerEq(c.want));
    // Nothing reaches the file that has left the path, through a link or by its old descriptor.
    if (fs::exists(home.path() / moved)) {
      const std::string kept = read_whole_file(home.path() / moved, 1 << 20).value_or("");
      EXPECT_EQ(kept.substr(kept.find(' ') + 1), "before\n");
    }
  }

  // Another HOME is another log, also while short.
  DirectHome first;
  direct_log("before");
  DirectHome second;
  {
    ShortOfDescriptors short_of_descriptors;
    ASSERT_TRUE(short_of_descriptors.full());
    {
      vemo::test::ScopedEnv back("HOME", first.path().string());
      direct_log("first again");
    }
    direct_log("second");
  }
  EXPECT_THAT(first.messages(), ElementsAre("before", "first again"));
  EXPECT_THAT(second.messages(), ElementsAre("second"));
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
