// Answers kept whole until their replies can be made.

#include "direct/stored_answer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vemo::direct {
namespace {

using namespace std::chrono_literals;

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + seed) >> 3);
  return bytes;
}

// Keeps the bytes in runs of a few odd sizes, as a transfer hands them on.
void keep(StoredAnswer& answer, std::string_view bytes) {
  constexpr std::size_t kRuns[] = {1, 70000, 3, 16384, 262144};
  for (std::size_t at = 0, i = 0; at < bytes.size(); ++i) {
    const std::string_view run = bytes.substr(at, kRuns[i % std::size(kRuns)]);
    ASSERT_TRUE(answer.append(run));
    at += run.size();
  }
}

std::string read_back(StoredAnswer& answer) {
  std::string bytes;
  for (;;) {
    const auto run = rt::block_on(answer.next(), 30s);
    if (!run || !*run) throw std::runtime_error("could not read back");
    if ((*run)->empty()) return bytes;
    bytes += **run;
  }
}

// The files of this process in `folder` that no name leads to.
std::vector<std::string> unnamed_files_in(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with(folder.string() + "/") && target.ends_with(" (deleted)"))
      found.push_back(target);
  }
  return found;
}

class StoredAnswerTest : public ::testing::Test {
 protected:
  test::TempDir folder_;
  test::ScopedEnv env_{"TMPDIR", folder_.path().string()};
};

// The connection's room is shared by all its answers: what one keeps in memory, another keeps in a
// file that no name leads to, so nothing of it is left once it is read back and gone.
TEST_F(StoredAnswerTest, KeepsInMemoryWhatTheConnectionsRoomAllowsAndTheRestInAFile) {
  constexpr std::size_t kRoom = 1 << 20;
  const auto memory = stored_answer_memory(kRoom);
  const std::string large = pattern(3 * kRoom + 5, 1);
  const std::string small = pattern(100'000, 2);
  {
    StoredAnswer first(memory);
    StoredAnswer second(memory);
    keep(first, large);
    keep(second, small);
    EXPECT_EQ(first.size(), large.size());
    EXPECT_TRUE(first.spilled());
    EXPECT_TRUE(second.spilled()) << "kept in memory beside a first answer that filled the room";
    EXPECT_THAT(unnamed_files_in(folder_.path()), ::testing::SizeIs(2));
    EXPECT_TRUE(std::filesystem::is_empty(folder_.path()));
    EXPECT_TRUE(read_back(first) == large);
    EXPECT_TRUE(read_back(second) == small);
  }
  EXPECT_THAT(unnamed_files_in(folder_.path()), ::testing::IsEmpty());

  // With the room given back, a small answer stays in memory.
  StoredAnswer again(memory);
  keep(again, small);
  EXPECT_FALSE(again.spilled());
  EXPECT_TRUE(read_back(again) == small);
}

TEST_F(StoredAnswerTest, AFolderThatTakesNoFileFailsTheAnswerWithItsReason) {
  const std::filesystem::path missing = folder_.path() / "missing";
  const test::ScopedEnv env("TMPDIR", missing.string());
  StoredAnswer answer(stored_answer_memory(64 << 10));
  ASSERT_TRUE(answer.append(pattern(64 << 10, 3)));
  const Result<void> appended = answer.append("more");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(), "could not make a temporary file in " + missing.string() +
                                  " (No such file or directory)");
}

}  // namespace
}  // namespace vemo::direct
