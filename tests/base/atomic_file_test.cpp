/*
 * Tests write_atomically and part_path. The new content goes to the target's ".part" sibling,
 * which is then renamed onto the target. The tests check that the part file is gone after a
 * success whatever held its name before, and that it stays with the data when the rename fails.
 */
#include "base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "support/temp_dir.hpp"

namespace vemo {
namespace {

// Reads the file's bytes unchanged; a missing file gives an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PartPath, AppendsToTheLastComponent) {
  EXPECT_EQ(part_path("/cache/update/update.bin"), "/cache/update/update.bin.part");
  EXPECT_EQ(part_path("opened.json"), "opened.json.part");
}

TEST(WriteAtomically, ReplacesTheTargetAndLeavesNoPartFile) {
  test::TempDir dir;
  const auto target = dir.path() / "opened.json";
  std::ofstream(target) << "old and longer content";
  ASSERT_TRUE(write_atomically(target, "[\"a\"]"));
  EXPECT_EQ(slurp(target), "[\"a\"]");
  EXPECT_FALSE(std::filesystem::exists(part_path(target)));
}

// Each occupant of the part name must be replaced, not used. A fifo must not stall the write, a
// symlink must not be followed (the "outside" file stays untouched), and a longer stale file must
// not leave its tail behind.
TEST(WriteAtomically, ReplacesWhateverHoldsThePartName) {
  test::TempDir dir;
  const auto target = dir.path() / ".window-state.json";
  const auto outside = dir.path() / "outside";
  std::ofstream(outside) << "untouched";
  const std::function<void()> make[] = {
      [&] { ASSERT_EQ(::mkfifo(part_path(target).c_str(), 0600), 0); },  // would block the write
      [&] { std::filesystem::create_symlink(outside, part_path(target)); },
      [&] { std::ofstream(part_path(target)) << "a stale part, longer than the new content"; },
  };
  // All three cases run on the same target; each success removes the part file, so the next case
  // starts from a clean name.
  for (std::size_t i = 0; i < std::size(make); ++i) {
    SCOPED_TRACE(i);
    make[i]();
    ASSERT_TRUE(write_atomically(target, "{}"));
    EXPECT_EQ(slurp(target), "{}");
    EXPECT_FALSE(std::filesystem::exists(part_path(target)));
  }
  EXPECT_EQ(slurp(outside), "untouched");
}

TEST(WriteAtomically, ReportsTheSystemErrorOfAMissingFolder) {
  test::TempDir dir;
  auto result = write_atomically(dir.path() / "absent" / "x.json", "{}");
  ASSERT_FALSE(result);
  // The error text is the system's message for a missing folder.
  EXPECT_EQ(result.error(), "No such file or directory");
}

// A non-empty folder at the target makes the rename fail, and the part file keeps the data written
// to it.
TEST(WriteAtomically, RenameOntoAFolderFailsAndKeepsThePartFile) {
  test::TempDir dir;
  const auto target = dir.path() / "busy";
  std::filesystem::create_directories(target / "inside");
  auto result = write_atomically(target, "data");
  ASSERT_FALSE(result);
  EXPECT_EQ(slurp(part_path(target)), "data");
}

}  // namespace
}  // namespace vemo
