#pragma once
// The temporary folder, and files in it that have no name, so that nothing of them stays behind
// once their descriptor is closed, however the process ends.

#include <cstdint>
#include <filesystem>

#include "base/owned_fd.hpp"
#include "base/result.hpp"

namespace vemo {

// What the unnamed files of this process that grow through TemporaryRoom take together at most.
inline constexpr std::uint64_t kTemporaryFilesBytes = 4ull << 30;
// Such files leave their file system at least this part of its size free: 1/20.
inline constexpr std::uint64_t kTemporaryFreeShare = 20;

// TMPDIR when set, else /tmp.
std::filesystem::path temporary_folder();

// A new file in `folder` that no name leads to, open for reading and writing by this user alone.
// Fails where the folder's file system cannot make one.
Result<OwnedFd> open_unnamed_file(const std::filesystem::path& folder);

// The room an unnamed file grows into, allocated on its file system before it is written, so
// that the process's files never fill the disk: room is refused once they would take more than
// kTemporaryFilesBytes together, or leave the file system less than 1/kTemporaryFreeShare of its
// size free. Counted until the object goes; it blocks while it asks the file system.
class TemporaryRoom {
 public:
  TemporaryRoom() = default;
  TemporaryRoom(TemporaryRoom&& other) noexcept;
  TemporaryRoom& operator=(TemporaryRoom&& other) noexcept;
  ~TemporaryRoom();

  // Room for the `bytes` of `file` after its first `from`.
  Result<void> grow(const OwnedFd& file, std::uint64_t from, std::uint64_t bytes);
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint64_t bytes_ = 0;
};

}  // namespace vemo
