/*
 * Implements the file-system seam with Linux calls: space from fstatvfs, allocation and hole
 * punching through fallocate, and the in-memory test from the file system type number that statfs
 * reports. One shared object serves the whole process.
 */
#include "base/file_system_calls.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace vemo {
namespace {

class SystemCalls final : public FileSystemCalls {
 public:
  Result<FileSystemSpace> space(int fd) override {
    struct statvfs disk {};
    if (::fstatvfs(fd, &disk) != 0) return fail(std::strerror(errno));
    // Block counts times the fragment size give bytes; f_bavail counts only the blocks open to
    // unprivileged users, so available can be below the truly free space.
    return FileSystemSpace{.size = std::uint64_t{disk.f_blocks} * disk.f_frsize,
                           .available = std::uint64_t{disk.f_bavail} * disk.f_frsize};
  }

  Result<bool> allocate(int fd, std::uint64_t from, std::uint64_t bytes) override {
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(bytes)) ==
        0) {
      return true;
    }
    // EOPNOTSUPP means the file system cannot allocate ahead, which is reported as false rather
    // than as an error; any other errno fails.
    if (errno == EOPNOTSUPP) return false;
    return fail(std::strerror(errno));
  }

  bool release(int fd, std::uint64_t from, std::uint64_t bytes) override {
    return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                       static_cast<off_t>(bytes)) == 0;
  }

  Result<bool> keeps_files_in_memory(const std::filesystem::path& folder) override {
    struct statfs disk {};
    if (::statfs(folder.c_str(), &disk) != 0) return fail(std::strerror(errno));
    return disk.f_type == TMPFS_MAGIC || disk.f_type == RAMFS_MAGIC;
  }
};

}  // namespace

std::shared_ptr<FileSystemCalls> system_file_system_calls() {
  // Never destroyed: detached tasks may still give room back as the process ends.
  static auto* calls = new std::shared_ptr<FileSystemCalls>(std::make_shared<SystemCalls>());
  return *calls;
}

}  // namespace vemo
