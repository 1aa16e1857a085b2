#include "base/temporary_file.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/text.hpp"

namespace vemo {
namespace {

// What the process's files hold together; the lock also makes each check and its allocation one
// step, so that files growing at once cannot pass the file system's reserve together.
std::mutex room_mutex;
std::uint64_t room_taken = 0;

}  // namespace

std::filesystem::path temporary_folder() {
  const char* folder = std::getenv("TMPDIR");
  if (folder && *folder) return folder;
  return "/tmp";
}

Result<OwnedFd> open_unnamed_file(const std::filesystem::path& folder) {
  // O_EXCL: it can never be given a name later either.
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(
        subst("could not make a temporary file in {} ({})", folder.string(), std::strerror(errno)));
  }
  return OwnedFd(fd);
}

TemporaryRoom::TemporaryRoom(TemporaryRoom&& other) noexcept
    : bytes_(std::exchange(other.bytes_, 0)) {}

TemporaryRoom& TemporaryRoom::operator=(TemporaryRoom&& other) noexcept {
  if (this != &other) {
    TemporaryRoom gone(std::move(*this));
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

TemporaryRoom::~TemporaryRoom() {
  if (bytes_ == 0) return;
  std::lock_guard lock(room_mutex);
  room_taken -= bytes_;
}

Result<void> TemporaryRoom::grow(const OwnedFd& file, std::uint64_t from, std::uint64_t bytes) {
  std::lock_guard lock(room_mutex);
  if (bytes > kTemporaryFilesBytes - room_taken) {
    return fail(
        subst("the temporary files of this process would pass {} bytes", kTemporaryFilesBytes));
  }
  struct statvfs disk {};
  if (::fstatvfs(file.get(), &disk) != 0) {
    return fail(subst("could not ask the temporary folder's file system for room ({})",
                      std::strerror(errno)));
  }
  const std::uint64_t free = std::uint64_t{disk.f_bavail} * disk.f_frsize;
  const std::uint64_t reserve = std::uint64_t{disk.f_blocks} * disk.f_frsize / kTemporaryFreeShare;
  if (free < reserve || bytes > free - reserve) {
    return fail(
        subst("the temporary folder's file system would keep less than 1/{} of its size free",
              kTemporaryFreeShare));
  }
  // Allocated now, the room shows as taken to the next check, and writing into it cannot fail
  // for want of space. A file system that cannot allocate ahead is trusted with the check alone.
  if (::fallocate(file.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                  static_cast<off_t>(bytes)) != 0 &&
      errno != EOPNOTSUPP) {
    return fail(subst("could not make room for a temporary file ({})", std::strerror(errno)));
  }
  room_taken += bytes;
  bytes_ += bytes;
  return {};
}

}  // namespace vemo
