#pragma once
// The unnamed temporary files this process has open in a folder, as /proc/self/fd shows them.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vemo::test {

// The descriptors of this process's files in `folder` that no name leads to.
inline std::vector<std::filesystem::path> unnamed_files_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with(folder.string() + "/") && target.ends_with(" (deleted)"))
      found.push_back(entry.path());
  }
  return found;
}

// What those files take on their disk.
inline std::uint64_t unnamed_file_bytes(const std::filesystem::path& folder) {
  std::uint64_t bytes = 0;
  for (const std::filesystem::path& fd : unnamed_files_in(folder)) {
    struct stat file {};
    if (::stat(fd.c_str(), &file) == 0) bytes += static_cast<std::uint64_t>(file.st_blocks) * 512;
  }
  return bytes;
}

}  // namespace vemo::test
