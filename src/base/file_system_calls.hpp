#pragma once
// What the room for temporary files asks of a file system, behind one seam: the system's calls
// here, a test's own where it stands in for a file system (a slow one, a small one, one that
// cannot allocate ahead). Each call may block; callers make them off the run time's workers.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/result.hpp"

namespace vemo {

// A file system's size and what this process may still take of it, in bytes.
struct FileSystemSpace {
  std::uint64_t size = 0;
  std::uint64_t available = 0;
};

class FileSystemCalls {
 public:
  virtual ~FileSystemCalls() = default;
  // Of the file system that holds `fd` (fstatvfs).
  virtual Result<FileSystemSpace> space(int fd) = 0;
  // Gives `fd` the blocks of that stretch without changing its size (fallocate); false when the
  // file system cannot allocate ahead, so the blocks come only as they are written.
  virtual Result<bool> allocate(int fd, std::uint64_t from, std::uint64_t bytes) = 0;
  // Gives the blocks of that stretch back to the file system (a hole punched); false when it
  // cannot, and they stay the file's until it is closed.
  virtual bool release(int fd, std::uint64_t from, std::uint64_t bytes) = 0;
  // Whether the file system of `folder` keeps its files in memory (tmpfs, ramfs).
  virtual Result<bool> keeps_files_in_memory(const std::filesystem::path& folder) = 0;
};

// The system's own calls; one object for the process.
std::shared_ptr<FileSystemCalls> system_file_system_calls();

}  // namespace vemo
