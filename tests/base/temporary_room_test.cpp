// The room for the process's temporary files, against a file system the test stands in for, so
// that every bound shows without root and without filling a disk.

#include "base/temporary_room.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/temporary_file.hpp"
#include "support/scoped_env.hpp"

namespace vemo {
namespace {

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kGiB = 1u << 30;

// A file system of `size` bytes with `available` of them free: allocations take from it, released
// stretches come back to it.
class StandInFileSystem final : public FileSystemCalls {
 public:
  StandInFileSystem(std::uint64_t size, std::uint64_t available)
      : size_(size), available_(available) {}

  Result<FileSystemSpace> space(int) override {
    std::lock_guard lock(mutex_);
    if (space_error_) return fail(*space_error_);
    return FileSystemSpace{size_, available_};
  }
  Result<bool> allocate(int, std::uint64_t, std::uint64_t bytes) override {
    std::lock_guard lock(mutex_);
    if (allocate_error_) return fail(*allocate_error_);
    if (!allocates_ahead_) return false;
    if (bytes > available_) return fail("No space left on device");
    available_ -= bytes;
    return true;
  }
  bool release(int, std::uint64_t, std::uint64_t bytes) override {
    std::lock_guard lock(mutex_);
    available_ += bytes;
    return true;
  }
  Result<bool> keeps_files_in_memory(const std::filesystem::path& folder) override {
    std::lock_guard lock(mutex_);
    return in_memory_.contains(folder.string());
  }

  void fail_space(std::string error) { space_error_ = std::move(error); }
  void fail_allocations(std::string error) { allocate_error_ = std::move(error); }
  void never_allocate_ahead() { allocates_ahead_ = false; }
  void keep_in_memory(std::string folder) { in_memory_.insert(std::move(folder)); }
  std::uint64_t available() {
    std::lock_guard lock(mutex_);
    return available_;
  }

 private:
  std::mutex mutex_;
  std::uint64_t size_;
  std::uint64_t available_;
  std::optional<std::string> space_error_;
  std::optional<std::string> allocate_error_;
  bool allocates_ahead_ = true;
  std::set<std::string> in_memory_;
};

std::shared_ptr<TemporaryRoom> room_on(const std::shared_ptr<StandInFileSystem>& disk) {
  return TemporaryRoom::make({}, disk);
}

// Each bound refuses what would pass it, with its reason, and what fits beside it still comes:
// the cap of all files together, the twentieth of the file system kept free, and one holder's
// share, which is never more than the room left free.
TEST(TemporaryRoom, EachBoundRefusesWhatWouldPassItWithItsReason) {
  struct Case {
    const char* name;
    std::uint64_t size;                      // of the file system
    std::uint64_t available;                 // of it, before anything is taken
    std::vector<std::uint64_t> first_holds;  // taken first, by one holder each
    std::uint64_t asked;                     // then, by a holder of its own
    std::string refusal;                     // or nothing
  } cases[] = {
      // A twentieth of 100 GiB is kept free: 1 GiB of the 6 available is room.
      {"past the file system's reserve",
       100 * kGiB,
       6 * kGiB,
       {},
       1536 * kMiB,
       "the temporary folder's file system would keep less than 1/20 of its size free"},
      {"within the file system's reserve", 100 * kGiB, 6 * kGiB, {}, 512 * kMiB, ""},
      // 4 GiB together at most, however large the disk.
      {"past the cap",
       100'000 * kGiB,
       100'000 * kGiB,
       {2 * kGiB},
       2 * kGiB + 1,
       "the temporary files of this process would pass 4294967296 bytes"},
      // Alone, a holder takes half the room; beside one that holds 1 GiB of 4, half of the
      // other 3.
      {"a lone holder past half the room",
       100'000 * kGiB,
       100'000 * kGiB,
       {},
       2 * kGiB + 1,
       "one reader would hold more of the room for temporary files (4294967296 bytes) than is "
       "left free"},
      {"a lone holder within half the room", 100'000 * kGiB, 100'000 * kGiB, {}, 2 * kGiB, ""},
      {"past half the room no other holder holds",
       100'000 * kGiB,
       100'000 * kGiB,
       {kGiB},
       1536 * kMiB + 1,
       "one reader would hold more of the room for temporary files (4294967296 bytes) than is "
       "left free"},
      {"within half the room no other holder holds",
       100'000 * kGiB,
       100'000 * kGiB,
       {kGiB},
       1536 * kMiB,
       ""},
      // The share counts the room the file system has, not only the cap.
      {"past half the room on a small disk",
       100 * kGiB,
       6 * kGiB,
       {512 * kMiB},
       256 * kMiB + 1,
       "one reader would hold more of the room for temporary files (1073741824 bytes) than is "
       "left free"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto disk = std::make_shared<StandInFileSystem>(c.size, c.available);
    const auto room = room_on(disk);
    std::vector<TemporaryRoom::Claim> held;
    for (const std::uint64_t bytes : c.first_holds) {
      Result<TemporaryRoom::Claim> claim = room->take(room->holder(), 3, 0, bytes);
      ASSERT_TRUE(claim) << claim.error();
      held.push_back(std::move(*claim));
    }
    const std::uint64_t before = room->taken();
    const auto asking = room->holder();
    const Result<TemporaryRoom::Claim> claim = room->take(asking, 3, 0, c.asked);
    if (c.refusal.empty()) {
      ASSERT_TRUE(claim) << claim.error();
      EXPECT_EQ(room->taken(), before + c.asked);
      EXPECT_EQ(asking->holds(), c.asked);
      continue;
    }
    ASSERT_FALSE(claim);
    EXPECT_EQ(claim.error(), c.refusal);
    // A refusal keeps nothing back.
    EXPECT_EQ(room->taken(), before);
    EXPECT_EQ(asking->holds(), 0u);
  }
}

// A file system that fails to answer or to allocate refuses the room, which all comes back; one
// that cannot allocate ahead is trusted with the check, and the room counts as taken.
TEST(TemporaryRoom, AFileSystemThatFailsRefusesAndOneThatCannotAllocateAheadIsTrusted) {
  const auto disk = std::make_shared<StandInFileSystem>(100 * kGiB, 50 * kGiB);
  const auto room = room_on(disk);
  const auto holder = room->holder();

  disk->never_allocate_ahead();
  Result<TemporaryRoom::Claim> trusted = room->take(holder, 3, 0, kMiB);
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(room->taken(), kMiB);
  EXPECT_EQ(disk->available(), 50 * kGiB) << "nothing was allocated";

  disk->fail_allocations("Input/output error");
  Result<TemporaryRoom::Claim> refused = room->take(holder, 3, kMiB, kMiB);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not make room for a temporary file (Input/output error)");
  EXPECT_EQ(room->taken(), kMiB);
  EXPECT_EQ(holder->holds(), kMiB);

  disk->fail_space("Stale file handle");
  refused = room->take(holder, 3, kMiB, kMiB);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "could not ask the temporary folder's file system for room (Stale file handle)");
  EXPECT_EQ(room->taken(), kMiB);
  EXPECT_EQ(holder->holds(), kMiB);
}

// Room comes back once when its claim goes, moved or not, and is taken again in full.
TEST(TemporaryRoom, RoomComesBackOnceWhenItsClaimGoes) {
  const auto disk = std::make_shared<StandInFileSystem>(100'000 * kGiB, 100'000 * kGiB);
  const auto room = room_on(disk);
  const auto holder = room->holder();
  {
    Result<TemporaryRoom::Claim> first = room->take(holder, 3, 0, 2 * kGiB);
    ASSERT_TRUE(first) << first.error();
    TemporaryRoom::Claim moved = std::move(*first);
    TemporaryRoom::Claim again;
    again = std::move(moved);
    EXPECT_EQ(again.bytes(), 2 * kGiB);
    EXPECT_FALSE(room->take(holder, 3, 0, 1)) << "past the lone holder's half";
  }
  EXPECT_EQ(room->taken(), 0u);
  EXPECT_EQ(holder->holds(), 0u);
  EXPECT_TRUE(room->take(holder, 3, 0, 2 * kGiB));
}

// Large temporary files go to a folder on a disk: TMPDIR as the user set it unless it keeps its
// files in memory; else /tmp, or /var/tmp where /tmp is in memory (tmpfs, the default of newer
// systems).
TEST(TemporaryFolderOnDisk, IsTheUsersOrTheFirstOfTmpAndVarTmpNotInMemory) {
  struct Case {
    const char* tmpdir;  // nothing: not set
    std::vector<std::string> in_memory;
    std::string folder;  // or the refusal
    bool refused = false;
  } cases[] = {
      {nullptr, {}, "/tmp"},
      {nullptr, {"/tmp"}, "/var/tmp"},
      {nullptr,
       {"/tmp", "/var/tmp"},
       "the temporary folders /tmp and /var/tmp keep their files in "
       "memory",
       true},
      {"/home/u/tmp", {"/tmp"}, "/home/u/tmp"},
      {"/run/user/1000",
       {"/run/user/1000"},
       "the temporary folder /run/user/1000 keeps its files in memory",
       true},
      {"", {"/tmp"}, "/var/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir ? c.tmpdir : "(not set)");
    test::ScopedEnv tmpdir("TMPDIR",
                           c.tmpdir ? std::optional<std::string>(c.tmpdir) : std::nullopt);
    StandInFileSystem disk(kGiB, kGiB);
    for (const std::string& folder : c.in_memory)
      disk.keep_in_memory(folder);
    const Result<std::filesystem::path> folder = temporary_folder_on_disk(disk);
    if (c.refused) {
      ASSERT_FALSE(folder);
      EXPECT_EQ(folder.error(), c.folder);
    } else {
      ASSERT_TRUE(folder) << folder.error();
      EXPECT_EQ(folder->string(), c.folder);
    }
  }
}

}  // namespace
}  // namespace vemo
