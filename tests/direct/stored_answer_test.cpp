// Answers kept whole until their replies can be made.

#include "direct/stored_answer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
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

// Keeps the text in runs of a few odd sizes, as it is made; how that went.
Result<void> keep(StoredAnswer& answer, std::string_view text) {
  constexpr std::size_t kRuns[] = {1, 70000, 3, 16384, 262144};
  for (std::size_t at = 0, i = 0; at < text.size(); ++i) {
    const std::string_view run = text.substr(at, kRuns[i % std::size(kRuns)]);
    const auto appended = rt::block_on(answer.append(std::string(run)), 30s);
    if (!appended) throw std::runtime_error("could not append");
    if (!*appended) return *appended;
    at += run.size();
  }
  const auto finished = rt::block_on(answer.finish(), 30s);
  if (!finished) throw std::runtime_error("could not finish");
  return *finished;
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
  const auto room = kept_answer_room(kRoom);
  const std::string large = pattern(3 * kRoom + 5, 1);
  const std::string small = pattern(100'000, 2);
  {
    StoredAnswer first(room);
    StoredAnswer second(room);
    ASSERT_TRUE(keep(first, large));
    ASSERT_TRUE(keep(second, small));
    EXPECT_EQ(first.size(), large.size());
    EXPECT_TRUE(first.spilled());
    EXPECT_TRUE(second.spilled()) << "kept in memory beside a first answer that filled the room";
    EXPECT_THAT(unnamed_files_in(folder_.path()), ::testing::SizeIs(2));
    EXPECT_TRUE(std::filesystem::is_empty(folder_.path()));
    EXPECT_TRUE(read_back(first) == large);
    EXPECT_TRUE(read_back(second) == small);
  }
  // Their files are closed on the blocking pool.
  for (int i = 0; i < 500 && !unnamed_files_in(folder_.path()).empty(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_THAT(unnamed_files_in(folder_.path()), ::testing::IsEmpty());

  // With the room given back, a small answer stays in memory.
  StoredAnswer again(room);
  ASSERT_TRUE(keep(again, small));
  EXPECT_FALSE(again.spilled());
  EXPECT_TRUE(read_back(again) == small);
}

TEST_F(StoredAnswerTest, AFolderThatTakesNoFileFailsTheAnswerWithItsReason) {
  const std::filesystem::path missing = folder_.path() / "missing";
  const test::ScopedEnv env("TMPDIR", missing.string());
  StoredAnswer answer(kept_answer_room(64 << 10));
  const Result<void> kept = keep(answer, pattern((64 << 10) + 4, 3));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "could not make a temporary file in " + missing.string() +
                              " (No such file or directory)");
}

// What a connection keeps counts in memory and in files together, and comes back as each answer
// goes; a text past it is refused whole.
TEST_F(StoredAnswerTest, TheConnectionsBoundCountsMemoryAndFilesAndComesBackWithEachAnswer) {
  constexpr std::size_t kMiB = 1u << 20;
  const auto room = kept_answer_room(kMiB, 4 * kMiB);
  // 1 MiB in memory and 1.5 in the file.
  auto first = std::make_unique<StoredAnswer>(room);
  ASSERT_TRUE(keep(*first, pattern(5 * kMiB / 2, 4)));
  EXPECT_TRUE(first->spilled());
  // Another 1.5 in a file of its own does not fit beside it.
  const std::string more = pattern(3 * kMiB / 2, 5);
  StoredAnswer second(room);
  const Result<void> refused = keep(second, more);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the answers its connection keeps would pass 4194304 bytes");

  first.reset();
  StoredAnswer third(room);
  ASSERT_TRUE(keep(third, more));
  EXPECT_TRUE(read_back(third) == more);
}

}  // namespace
}  // namespace vemo::direct
