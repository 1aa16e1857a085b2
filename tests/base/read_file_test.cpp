/*
 * Tests read_whole_file. A file comes back whole only if it is a regular file named directly and
 * no larger than the limit; links, folders, missing paths, endless devices and fifos give nothing.
 * /proc files, which report a size of zero, are read to their end under the same limit.
 */
#include "base/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "support/temp_dir.hpp"

namespace vemo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ReadWholeFile, ReadsRegularFilesUpToTheLimit) {
  test::TempDir dir;
  const auto file = dir.path() / "opened.json";
  std::ofstream(file, std::ios::binary) << "0123456789";
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink(file, dir.path() / "link.json");

  struct Case {
    const char* name;
    fs::path path;
    std::size_t limit;
    std::optional<std::string> want;
  };
  // The file holds ten bytes and the limit is inclusive: 10 passes and 9 fails. A link is refused
  // even though it points at the same regular file.
  const Case cases[] = {
      {"under the limit", file, 11, "0123456789"},
      {"exactly the limit", file, 10, "0123456789"},
      {"one byte over", file, 9, std::nullopt},
      {"empty limit", file, 0, std::nullopt},
      {"link to a regular file", dir.path() / "link.json", 100, std::nullopt},
      {"folder", dir.path() / "folder", 100, std::nullopt},
      {"missing", dir.path() / "missing.json", 100, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_whole_file(c.path, c.limit), c.want);
  }
}

// /dev/zero never ends, and it is refused both through a link and by its own name.
TEST(ReadWholeFile, RefusesEndlessFilesWhetherLinkedOrNamed) {
  test::TempDir dir;
  fs::create_symlink("/dev/zero", dir.path() / "report.json");
  EXPECT_EQ(read_whole_file(dir.path() / "report.json", 1 << 20), std::nullopt);
  EXPECT_EQ(read_whole_file("/dev/zero", 1 << 20), std::nullopt);
}

TEST(ReadWholeFile, AFifoIsRefusedWithoutWaitingForAWriter) {
  test::TempDir dir;
  const auto fifo = dir.path() / ".window-state.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::promise<std::optional<std::string>> promise;
  auto result = promise.get_future();
  // The read runs on a detached thread so that an open blocked on the fifo times out after 10 s
  // instead of hanging the test; the thread holds the path by reference.
  std::thread([&fifo, p = std::move(promise)]() mutable {
    p.set_value(read_whole_file(fifo, 1 << 20));
  }).detach();
  const bool returned = result.wait_for(10s) == std::future_status::ready;
  if (!returned) {
    // Give the blocked open its writer, so the thread ends before the folder goes.
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    ::close(fd);
    result.wait();
  }
  ASSERT_TRUE(returned);
  EXPECT_EQ(result.get(), std::nullopt);
}

TEST(ReadWholeFile, ProcFilesReadWholeThoughTheySayTheyAreEmpty) {
  // The test binary's name appears in its command line. A limit of 3 is refused, which shows the
  // limit counts the bytes read and not the reported size.
  const auto cmdline = read_whole_file("/proc/self/cmdline", 1 << 20);
  ASSERT_TRUE(cmdline);
  EXPECT_NE(cmdline->find("test_base_files"), std::string::npos);
  EXPECT_EQ(read_whole_file("/proc/self/cmdline", 3), std::nullopt);
}

}  // namespace
}  // namespace vemo
