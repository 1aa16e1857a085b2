#pragma once
// A file system of its own, of a given size, mounted on a fresh folder for a test's life: one that
// keeps its files in memory (tmpfs), or one on a disk (ext4 in a file, through a loop device).
// Mounting needs root; without it, or without the tools, mounted() is false.

#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace vemo::test {

class SmallFileSystem {
 public:
  enum class Kind { kMemory, kDisk };

  SmallFileSystem(Kind kind, std::size_t bytes) {
    if (kind == Kind::kMemory) {
      mounted_ =
          ::mount("vemo-test", folder_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                  subst("size={},mode=0700", bytes).c_str()) == 0;
      return;
    }
    const std::string image = (image_folder_.path() / "disk.img").string();
    const std::string size = std::to_string(bytes / 1024) + "k";
    // No blocks kept for root, so all of it is the test's.
    mounted_ = run({"mkfs.ext4", "-q", "-F", "-m", "0", image, size}) &&
               run({"mount", "-o", "loop,nosuid,nodev,noexec", image, folder_.path().string()});
  }
  ~SmallFileSystem() {
    // The loop device goes once the file system is unmounted.
    if (mounted_) ::umount2(folder_.path().c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  // Whether the program ran and succeeded; its output goes to the test's.
  static bool run(std::vector<std::string> command) {
    std::vector<char*> argv;
    for (std::string& part : command)
      argv.push_back(part.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  TempDir image_folder_;  // removed after the folder is unmounted
  TempDir folder_;
  bool mounted_ = false;
};

}  // namespace vemo::test
