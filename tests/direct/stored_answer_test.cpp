// Answers kept whole until their replies can be made.

#include "direct/stored_answer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "small_file_system.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "unnamed_files.hpp"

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

// Waits on the test thread, in short steps; false when the condition did not come in time.
template <class F>
bool eventually(F condition, std::chrono::steady_clock::duration limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class StoredAnswerTest : public ::testing::Test {
 protected:
  test::TempDir folder_;
  test::ScopedEnv env_{"TMPDIR", folder_.path().string()};
  // A room of the test's own, so that what it holds shows.
  std::shared_ptr<TemporaryRoom> disk_ = TemporaryRoom::make({}, system_file_system_calls());
};

// The connection's room is shared by all its answers: what one keeps in memory, the others keep
// in one file of the connection, whatever their number, that no name leads to. Each stretch's
// blocks and room go back as it is read, and the file goes with the last answer that used it.
TEST_F(StoredAnswerTest, KeepsInMemoryWhatTheConnectionsRoomAllowsAndTheRestInOneFile) {
  constexpr std::size_t kMemory = 1 << 20;
  const auto room = KeptRoom::make(kMemory, kKeptAnswerBytes, disk_);
  const std::string large = pattern(3 * kMemory + 5, 1);
  std::vector<std::string> small;
  std::vector<std::unique_ptr<StoredAnswer>> answers;
  answers.push_back(std::make_unique<StoredAnswer>(room));
  ASSERT_TRUE(keep(*answers.back(), large));
  EXPECT_TRUE(answers.back()->spilled());
  for (unsigned seed = 2; seed < 17; ++seed) {
    small.push_back(pattern(300'000, seed));
    answers.push_back(std::make_unique<StoredAnswer>(room));
    ASSERT_TRUE(keep(*answers.back(), small.back()));
    EXPECT_TRUE(answers.back()->spilled()) << "kept in memory beside an answer that filled it";
  }
  EXPECT_THAT(test::unnamed_files_in(folder_.path()), ::testing::SizeIs(1));
  EXPECT_TRUE(std::filesystem::is_empty(folder_.path()));
  const std::uint64_t spilled = 2 * kMemory + 5 + 15 * 300'000;
  EXPECT_GE(disk_->taken(), spilled);
  EXPECT_GE(test::unnamed_file_bytes(folder_.path()), spilled);

  EXPECT_TRUE(read_back(*answers[0]) == large);
  EXPECT_LE(disk_->taken(), spilled - 2 * kMemory) << "the read stretches kept their room";
  EXPECT_LE(test::unnamed_file_bytes(folder_.path()), spilled - 2 * kMemory + kMemory)
      << "the read stretches kept their blocks";
  for (std::size_t i = 1; i < answers.size(); ++i)
    EXPECT_TRUE(read_back(*answers[i]) == small[i - 1]);
  EXPECT_EQ(disk_->taken(), 0u);
  answers.clear();
  EXPECT_TRUE(eventually([&] { return test::unnamed_files_in(folder_.path()).empty(); }))
      << "the file outlived its answers";

  // With the room given back, a small answer stays in memory.
  StoredAnswer again(room);
  ASSERT_TRUE(keep(again, small.front()));
  EXPECT_FALSE(again.spilled());
  EXPECT_TRUE(read_back(again) == small.front());
}

// An answer dropped before it is read (its connection ended) gives its stretches back too.
TEST_F(StoredAnswerTest, AnAnswerDroppedUnreadGivesItsRoomBack) {
  const auto room = KeptRoom::make(64 << 10, kKeptAnswerBytes, disk_);
  {
    StoredAnswer answer(room);
    ASSERT_TRUE(keep(answer, pattern(2u << 20, 7)));
    EXPECT_GT(disk_->taken(), 0u);
  }
  EXPECT_TRUE(eventually([&] { return disk_->taken() == 0; }));
  EXPECT_TRUE(eventually([&] { return test::unnamed_files_in(folder_.path()).empty(); }));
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

// A temporary folder whose file system keeps its files in memory (tmpfs, as /tmp is on many
// systems) takes none of the text kept beyond the connection's memory: its files are memory too.
TEST_F(StoredAnswerTest, AFolderThatKeepsItsFilesInMemoryTakesNoneOfTheText) {
  const test::SmallFileSystem memory(test::SmallFileSystem::Kind::kMemory, 64u << 20);
  if (!memory.mounted()) GTEST_SKIP() << "mounting a file system needs root";
  const test::ScopedEnv env("TMPDIR", memory.path().string());
  StoredAnswer answer(kept_answer_room(64 << 10));
  const Result<void> kept = keep(answer, pattern(1u << 20, 6));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(),
            subst("the temporary folder {} keeps its files in memory", memory.path().string()));
  EXPECT_THAT(test::unnamed_files_in(memory.path()), ::testing::IsEmpty());
}

// The connection's bound counts the answers' own bytes, not their text: an answer as large as the
// bound is kept whatever its text comes to, and the bound comes back as each answer goes.
TEST_F(StoredAnswerTest, TheConnectionsBoundCountsTheAnswersOwnBytes) {
  constexpr std::size_t kMiB = 1u << 20;
  const auto room = KeptRoom::make(kMiB, 4 * kMiB, disk_);
  auto first = std::make_unique<StoredAnswer>(room);
  ASSERT_TRUE(first->count_answer_bytes(4 * kMiB));
  // Its text, a third larger (as Base64 is).
  ASSERT_TRUE(keep(*first, pattern(16 * kMiB / 3, 4)));
  StoredAnswer second(room);
  const Result<void> refused = second.count_answer_bytes(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the answers its connection keeps would pass 4194304 bytes");

  first.reset();
  EXPECT_TRUE(second.count_answer_bytes(4 * kMiB));
}

// An answer kept in memory alone takes all it needs at once, or nothing.
TEST_F(StoredAnswerTest, AnAnswerKeptInMemoryOnlyTakesItsMemoryWholeOrNothing) {
  constexpr std::size_t kMemory = 1u << 20;
  const auto room = KeptRoom::make(kMemory, kKeptAnswerBytes, disk_);
  const std::string text = pattern(kMemory / 2, 8);
  StoredAnswer first(room);
  ASSERT_TRUE(first.keep_in_memory_only(text.size()));
  ASSERT_TRUE(keep(first, text));
  EXPECT_FALSE(first.spilled());
  StoredAnswer second(room);
  EXPECT_FALSE(second.keep_in_memory_only(kMemory / 2 + 1)) << "more than is free";
  EXPECT_TRUE(second.keep_in_memory_only(kMemory / 2)) << "the refusal took some";
  EXPECT_TRUE(read_back(first) == text);
}

// Answers of one connection that pass its memory at the same time take turns at its file, each
// read whole before the next begins: sharing the room stretch by stretch, each could take part of
// it and none be kept.
TEST_F(StoredAnswerTest, AnswersThatPassTheMemoryAtOnceAreKeptOneAfterTheOther) {
  constexpr std::size_t kMiB = 1u << 20;
  // The connection, a reader alone, may hold half of the 4 MiB: one answer, not two.
  const auto disk = TemporaryRoom::make({.bytes = 4 * kMiB}, system_file_system_calls());
  const auto room = KeptRoom::make(64 << 10, kKeptAnswerBytes, disk);
  const std::vector<std::string> texts = {pattern(3 * kMiB / 2, 1), pattern(3 * kMiB / 2, 2)};
  std::vector<std::shared_ptr<StoredAnswer>> answers;
  std::vector<rt::JoinHandle<Result<void>>> keeping;
  for (const std::string& text : texts) {
    answers.push_back(std::make_shared<StoredAnswer>(room));
    keeping.push_back(rt::spawn(
        [](std::shared_ptr<StoredAnswer> answer, std::string text) -> rt::Task<Result<void>> {
          for (std::size_t at = 0; at < text.size(); at += 64 << 10) {
            rt::Task<Result<void>> appending = answer->append(text.substr(at, 64 << 10));
            if (Result<void> appended = co_await std::move(appending); !appended)
              co_return appended;
          }
          rt::Task<Result<void>> finishing = answer->finish();
          co_return co_await std::move(finishing);
        }(answers.back(), text)));
  }
  // Both have ended before either is read back, which gives its room back.
  std::vector<Result<void>> outcomes;
  for (const rt::JoinHandle<Result<void>>& task : keeping) {
    auto kept = rt::block_on(task.join(), 30s);
    ASSERT_TRUE(kept && *kept);
    outcomes.push_back(std::move(**kept));
  }
  std::vector<std::string> refusals;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    if (outcomes[i]) {
      EXPECT_TRUE(read_back(*answers[i]) == texts[i]);
    } else {
      refusals.push_back(outcomes[i].error());
    }
  }
  EXPECT_THAT(refusals, ::testing::ElementsAre(::testing::HasSubstr("than is left free")));
}

// The system's calls, with an allocation held on a latch the test holds.
class HeldAllocation final : public FileSystemCalls {
 public:
  Result<FileSystemSpace> space(int fd) override { return system_->space(fd); }
  Result<bool> allocate(int fd, std::uint64_t from, std::uint64_t bytes) override {
    {
      std::unique_lock lock(mutex_);
      if (armed_ && !held_once_) {
        held_once_ = true;
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return let_go_; });
      }
    }
    return system_->allocate(fd, from, bytes);
  }
  bool release(int fd, std::uint64_t from, std::uint64_t bytes) override {
    return system_->release(fd, from, bytes);
  }
  Result<bool> keeps_files_in_memory(const std::filesystem::path& folder) override {
    return system_->keeps_files_in_memory(folder);
  }

  // The next allocation waits until let_go().
  void hold_next() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  bool wait_until_held(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return entered_; });
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    let_go_ = true;
    changed_.notify_all();
  }

 private:
  const std::shared_ptr<FileSystemCalls> system_ = system_file_system_calls();
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool held_once_ = false;
  bool entered_ = false;
  bool let_go_ = false;
};

// A disk slow to allocate (a busy journal, a network or encrypted file system) holds up only the
// answer that waits for it: while its allocation is held, another connection's answers drop their
// room on the run time, a third connection's answer grows, and a timer on the run time fires.
TEST_F(StoredAnswerTest, AnAllocationThatWaitsHoldsUpNothingElse) {
  const auto calls = std::make_shared<HeldAllocation>();
  const auto disk = TemporaryRoom::make({}, calls);
  const auto dropping = KeptRoom::make(64 << 10, kKeptAnswerBytes, disk);
  const auto waiting = KeptRoom::make(64 << 10, kKeptAnswerBytes, disk);
  const auto growing = KeptRoom::make(64 << 10, kKeptAnswerBytes, disk);
  constexpr std::size_t kDropped = 8;
  std::vector<std::unique_ptr<StoredAnswer>> answers;
  for (unsigned seed = 0; seed < kDropped; ++seed) {
    answers.push_back(std::make_unique<StoredAnswer>(dropping));
    ASSERT_TRUE(keep(*answers.back(), pattern(1u << 20, seed)));
  }
  const std::uint64_t dropped_room = disk->taken();
  ASSERT_GT(dropped_room, 0u);

  calls->hold_next();
  auto held = std::make_shared<StoredAnswer>(waiting);
  const rt::JoinHandle<Result<void>> held_write = rt::spawn([held]() -> rt::Task<Result<void>> {
    rt::Task<Result<void>> appending = held->append(std::string(1u << 20, 'h'));
    co_return co_await std::move(appending);
  });
  ASSERT_TRUE(calls->wait_until_held(30s));

  auto done = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<rt::JoinHandle<void>> tasks;
  for (std::unique_ptr<StoredAnswer>& answer : answers) {
    tasks.push_back(rt::spawn([](std::shared_ptr<StoredAnswer> gone,
                                 std::shared_ptr<std::atomic<std::size_t>> done) -> rt::Task<void> {
      gone.reset();
      ++*done;
      co_return;
    }(std::shared_ptr<StoredAnswer>(std::move(answer)), done)));
  }
  tasks.push_back(rt::spawn([](std::shared_ptr<std::atomic<std::size_t>> done) -> rt::Task<void> {
    co_await rt::sleep_for(10ms);
    ++*done;
  }(done)));
  auto grown = std::make_shared<StoredAnswer>(growing);
  tasks.push_back(rt::spawn([](std::shared_ptr<StoredAnswer> grown,
                               std::shared_ptr<std::atomic<std::size_t>> done) -> rt::Task<void> {
    rt::Task<Result<void>> appending = grown->append(std::string(1u << 20, 'g'));
    if (co_await std::move(appending)) ++*done;
  }(grown, done)));

  // Bounded only so that a deadlock ends the test; polled from this thread, which needs nothing
  // of the run time.
  const bool all_done =
      eventually([&] { return done->load() == kDropped + 2 && disk->taken() < dropped_room; }, 30s);
  const bool still_held = !held_write.is_finished();
  calls->let_go();
  EXPECT_TRUE(all_done) << done->load() << " of " << kDropped + 2
                        << " steps done while an allocation waited";
  EXPECT_TRUE(still_held) << "the allocation was not held";
  const auto written = rt::block_on(held_write.join(), 30s);
  ASSERT_TRUE(written && *written);
  EXPECT_TRUE(**written);
  for (const rt::JoinHandle<void>& task : tasks)
    EXPECT_TRUE(rt::block_on(task.join(), 30s));
}

}  // namespace
}  // namespace vemo::direct
