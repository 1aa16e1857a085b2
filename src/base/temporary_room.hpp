#pragma once
// The room the process's unnamed temporary files grow into, taken from their file system before
// they are written, so that they never fill the disk: together they take at most
// kTemporaryFilesBytes, and they leave their file system at least 1/kTemporaryFreeShare of its
// size free.
//
// The room is shared among holders (one per remote reader), so that none can take it all: a
// holder takes more only while it then holds no more than the room still left free, that is at
// most half of the room no other holder holds, however many files it grows.
//
// No lock: room is reserved before the file system is asked and given back when it refuses, so
// files that grow at once never pass the bounds together, a slow file system holds up only the
// callers that ask it, and giving room back is one atomic step, on whatever thread it happens.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/file_system_calls.hpp"
#include "base/result.hpp"

namespace vemo {

// What the unnamed files of this process take together at most.
inline constexpr std::uint64_t kTemporaryFilesBytes = 4ull << 30;
// Such files leave their file system at least this part of its size free: 1/20.
inline constexpr std::uint64_t kTemporaryFreeShare = 20;

class TemporaryRoom : public std::enable_shared_from_this<TemporaryRoom> {
 public:
  struct Limits {
    std::uint64_t bytes = kTemporaryFilesBytes;
    std::uint64_t free_share = kTemporaryFreeShare;
  };

  // One party whose room counts together.
  class Holder {
   public:
    explicit Holder(std::shared_ptr<TemporaryRoom> room) : room_(std::move(room)) {}
    std::uint64_t holds() const { return held_.load(); }

   private:
    friend class TemporaryRoom;
    const std::shared_ptr<TemporaryRoom> room_;
    std::atomic<std::uint64_t> held_{0};
  };

  // Room taken for one stretch of a file; given back when it goes, which must not be before the
  // stretch's blocks are (a hole punched, or the file closed).
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    ~Claim();
    std::uint64_t bytes() const { return bytes_; }

   private:
    friend class TemporaryRoom;
    Claim(std::shared_ptr<Holder> holder, std::uint64_t bytes);
    void give_back() noexcept;
    std::shared_ptr<Holder> holder_;
    std::uint64_t bytes_ = 0;
  };

  // The process's room, on the system's file systems.
  static std::shared_ptr<TemporaryRoom> process();
  static std::shared_ptr<TemporaryRoom> make(Limits limits, std::shared_ptr<FileSystemCalls> calls);

  // A holder of its own.
  std::shared_ptr<Holder> holder();
  // The holder of `key` while anyone keeps it, else a new one; every party with that key counts
  // together.
  std::shared_ptr<Holder> holder(const std::string& key);
  // Room for `bytes` of `fd` from `from` on, for `holder`, allocated in the file (where its file
  // system can allocate ahead, so writing into it cannot fail for want of space). Blocks while it
  // asks the file system.
  Result<Claim> take(const std::shared_ptr<Holder>& holder, int fd, std::uint64_t from,
                     std::uint64_t bytes);
  // What all holders hold.
  std::uint64_t taken() const { return allocated_.load() + pending_.load(); }
  FileSystemCalls& calls() const { return *calls_; }

 private:
  TemporaryRoom(Limits limits, std::shared_ptr<FileSystemCalls> calls);
  Result<void> check(const Holder& holder, const FileSystemSpace& space,
                     std::uint64_t allocated_before) const;

  const Limits limits_;
  const std::shared_ptr<FileSystemCalls> calls_;
  std::atomic<std::uint64_t> allocated_{0};  // in files
  std::atomic<std::uint64_t> pending_{0};    // reserved, its file system not asked to the end
  std::mutex holders_mutex_;                 // guards what follows, never across a call
  std::map<std::string, std::weak_ptr<Holder>> holders_;
};

}  // namespace vemo
