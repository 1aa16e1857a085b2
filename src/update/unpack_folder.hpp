#pragma once
// The folder an install unpacks a release into: "vemo-one-update-XXXXXX" in the temporary folder,
// locked (flock on its descriptor) for as long as the install uses it. A killed install leaves
// its folder unlocked, and the next launch clears it.

#include <filesystem>

#include "base/owned_fd.hpp"
#include "base/result.hpp"

namespace vemo::update {

class UnpackFolder {
 public:
  // A fresh folder, already locked; the operating system's error when none could be made.
  static Result<UnpackFolder> create(const std::filesystem::path& temporary);
  UnpackFolder(UnpackFolder&&) = default;
  UnpackFolder& operator=(UnpackFolder&&) = delete;
  // Removes the folder with everything in it, then lets its lock go.
  ~UnpackFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  UnpackFolder(std::filesystem::path path, OwnedFd lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}
  std::filesystem::path path_;
  OwnedFd lock_;
};

// Removes every "vemo-one-update-*" in `temporary` that is a real folder (not a link) of this
// user and whose lock can be taken at once: one in use by a running install is left alone.
// Never reports a failure.
void clear_unpack_leftovers(const std::filesystem::path& temporary);

}  // namespace vemo::update
