/*
 * Tests prepare_working_library and copy_starter_library, which decide which library file the
 * reader opens. The fixture builds reader paths from an executable inside a temporary A.app bundle
 * and writes a starter library there with mode 0640. Each test then calls prepare_working_library
 * with a data folder and checks the returned path, the file content, the modes, or the exact error
 * text. When reader_paths_for is given a folder and a library path, that library is returned as it
 * is and no data folder is made.
 */
#include "main/working_library.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/read_file.hpp"
#include "support/temp_dir.hpp"

namespace vemo::shell {
namespace {

namespace fs = std::filesystem;

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type
// bits. A failed stat is recorded as a test failure naming the path, and the zeroed info then
// gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class WorkingLibrary : public testing::Test {
 protected:
  WorkingLibrary() {
    // Only the executable path is passed. The fixture then creates paths_.root and writes the
    // starter at paths_.library, so these tests rely on reader_paths_for deriving both from that
    // path.
    paths_ = reader_paths_for({}, {}, dir_.path() / "A.app" / "Contents" / "MacOS" / "vemo-one");
    fs::create_directories(paths_.root);
    std::ofstream(paths_.library) << "starter v1";
    ::chmod(paths_.library.c_str(), 0640);
  }
  // Nothing creates this folder, so the tests can see whether prepare_working_library makes it.
  fs::path data() const { return dir_.path() / "home" / "Library" / "Application Support" / "id"; }

  test::TempDir dir_;
  ReaderPaths paths_;
};

TEST_F(WorkingLibrary, FirstLaunchCopiesTheStarterLaterLaunchesKeepTheCopy) {
  const auto first = prepare_working_library(paths_, data());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, data() / "library.sqlite3");
  EXPECT_EQ(read_whole_file(*first, 64 << 20), "starter v1");
  EXPECT_EQ(mode_of(*first), 0640u);  // the starter's bits
  EXPECT_EQ(mode_of(data()), 0700u);

  // The user's copy grows, the starter changes and the data folder is loosened to 0755. The second
  // call must keep the copy, ignore the newer starter and set 0700 again.
  std::ofstream(*first, std::ios::app) << " + the user's notes";
  std::ofstream(paths_.library) << "starter v2, newer";
  ::chmod(data().c_str(), 0755);
  const auto second = prepare_working_library(paths_, data());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(read_whole_file(*second, 64 << 20), "starter v1 + the user's notes");
  EXPECT_EQ(mode_of(data()), 0700u);  // made private at every launch
}

TEST_F(WorkingLibrary, ALibraryNamedInTheEnvironmentIsUsedInPlace) {
  ReaderPaths named =
      reader_paths_for(dir_.path().string(), (dir_.path() / "mine.sqlite3").string(), std::nullopt);
  const auto library = prepare_working_library(named, data());
  ASSERT_TRUE(library);
  EXPECT_EQ(*library, dir_.path() / "mine.sqlite3");
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(WorkingLibrary, EachFailureHasItsDetail) {
  // A file where a parent folder should be.
  const auto blocker = dir_.path() / "blocker";
  std::ofstream(blocker) << "x";
  const auto missing_starter = paths_.library.parent_path() / "gone.sqlite3";
  ReaderPaths without_starter = paths_;
  without_starter.library = missing_starter;

  // paths is a reference, so paths_ and without_starter must outlive the loop. data is a Result,
  // so a failed data-folder lookup can be passed in place of a path.
  const struct {
    const char* name;
    const ReaderPaths& paths;
    Result<fs::path> data;
    std::string want;
  } cases[] = {
      {"no data folder", paths_, fail("HOME is not set"),
       "no data directory for the reader: HOME is not set"},
      {"folder not created", paths_, blocker / "data",
       "could not create " + (blocker / "data").string() + ": Not a directory"},
      {"starter missing", without_starter, data(),
       "could not copy the starter library from " + missing_starter.string() + " to " +
           (data() / "library.sqlite3").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = prepare_working_library(c.paths, c.data);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
  EXPECT_FALSE(fs::exists(data() / "library.sqlite3"));  // no half-made copy left behind
}

TEST_F(WorkingLibrary, AFolderThatCannotBeMadePrivateIsAFailure) {
  // Only the owner (or root) may change a folder's mode: /proc's is never ours to change.
  const auto got = prepare_working_library(paths_, fs::path("/proc/1"));
  ASSERT_FALSE(got);
  // rfind at position 0 tests only for the prefix; the rest of the text is the system's error
  // message.
  EXPECT_EQ(got.error().rfind("could not make /proc/1 readable by this Mac user only: ", 0), 0u)
      << got.error();
}

TEST(CopyStarterLibrary, NeverOverwritesAndCopiesLargeFilesWhole) {
  test::TempDir dir;
  const auto from = dir.path() / "starter";
  const auto to = dir.path() / "copy";
  // Multiplying by 7 gives a zero byte at every multiple of 256 and varied bytes between. A copy
  // that stops at a zero byte, or drops any chunk of the 300000 bytes, would not compare equal.
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7);
  std::ofstream(from, std::ios::binary) << big;
  ASSERT_TRUE(copy_starter_library(from, to));
  EXPECT_EQ(read_whole_file(to, 64 << 20), big);

  std::ofstream(to) << "the user's";
  // The target now exists, so the copy must fail with the system's text for an existing file and
  // leave the user's content untouched.
  const auto again = copy_starter_library(from, to);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "File exists");
  EXPECT_EQ(read_whole_file(to, 64 << 20), "the user's");
}

}  // namespace
}  // namespace vemo::shell
