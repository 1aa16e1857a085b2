/*
 * Tests where the reader server's log goes and how it is opened. choose_server_log picks
 * server.log inside the given log folder, or inside the reader root when there is none, and
 * creates that folder but never the file. open_server_log returns a descriptor only for a regular
 * file or a new one, and append_server_log_line is also handed the negative descriptor of a
 * refused open.
 */
#include "main/server_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_dir.hpp"

namespace vemo::shell {
namespace {

namespace fs = std::filesystem;

TEST(ChooseServerLog, TheLogFolderElseTheReaderFolderWhichIsCreated) {
  test::TempDir dir;
  const fs::path blocker = dir.path() / "a-file";
  // A plain file standing where a folder would be needed, so creating a folder beneath it must
  // fail.
  std::ofstream(blocker) << "not a folder";
  const struct {
    const char* name;
    std::optional<fs::path> log_folder;
    fs::path root;
    fs::path want;
    bool created;
  } cases[] = {
      {"the log folder", dir.path() / "Logs" / "one.vemo.desktop", dir.path() / "reader",
       dir.path() / "Logs" / "one.vemo.desktop" / "server.log", true},
      {"no log folder", std::nullopt, dir.path() / "bundle" / "reader",
       dir.path() / "bundle" / "reader" / "server.log", true},
      // A folder that cannot be made is no failure; the log is then simply not written.
      {"uncreatable", blocker / "Logs", dir.path() / "reader", blocker / "Logs" / "server.log",
       false},
  };
  // The umask can only be read by setting it, so it is set to 0 and at once put back; the saved
  // mask gives the mode expected for the created folders.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_server_log(c.log_folder, c.root), c.want);
    EXPECT_EQ(fs::is_directory(c.want.parent_path()), c.created);
    EXPECT_FALSE(fs::exists(c.want));  // only its folder is made here
    if (c.created) {
      struct stat st {};
      ASSERT_EQ(::stat(c.want.parent_path().c_str(), &st), 0);
      // A created folder gets 0777 less the umask, for example 0755 under a 022 mask, showing it
      // is made with the default mode and not a narrower one.
      EXPECT_EQ(st.st_mode & 07777, 0777 & ~umask);
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / "reader"));  // the reader folder only without a log folder
}

TEST(OpenServerLog, OnlyARegularFileOrANewOne) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.log").c_str(), 0600), 0);  // would block the writer
  std::ofstream(dir.path() / "target.log") << "kept";
  // A symlink to a regular file is still refused, so target.log is reached only through its own
  // name.
  fs::create_symlink(dir.path() / "target.log", dir.path() / "link.log");
  fs::create_symlink("/dev/null", dir.path() / "null.log");
  fs::create_directory(dir.path() / "folder.log");
  const struct {
    const char* name;
    bool opens;
  } cases[] = {{"new.log", true},   {"target.log", true}, {"fifo.log", false},
               {"link.log", false}, {"null.log", false},  {"folder.log", false}};
  // Each name is opened, written once and closed; only target.log's content is checked afterwards.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = open_server_log(dir.path() / c.name);
    EXPECT_EQ(fd >= 0, c.opens);
    append_server_log_line(fd, "line");
    if (fd >= 0) ::close(fd);
  }
  std::ifstream target(dir.path() / "target.log");
  // "keptline\n" shows the line appended right after the kept text with no separator, and its feed
  // added at the end.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "keptline\n");
}

}  // namespace
}  // namespace vemo::shell
