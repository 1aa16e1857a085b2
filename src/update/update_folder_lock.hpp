#pragma once
// The lock that lets one copy of the application at a time change the update folder: a run that
// downloads and keeps a release, or an install that puts a kept one in place. Copies of the app
// run side by side where single-instance is not in force, and the update lock and the install
// lock only order the work of one process. This is an flock on "update.lock" in the folder, held
// through a close-on-exec descriptor, so no program started meanwhile keeps it, and the system
// lets go of it when the holder ends, however it ends.

#include <filesystem>
#include <optional>
#include <utility>

#include "base/owned_fd.hpp"
#include "base/result.hpp"
#include "runtime/runtime.hpp"

namespace vemo::update {

inline constexpr const char* kUpdateLockName = "update.lock";

// Held while it lives.
class UpdateFolderLock {
 public:
  explicit UpdateFolderLock(OwnedFd fd) : fd_(std::move(fd)) {}

 private:
  OwnedFd fd_;
};

// The lock once it could be had; nothing when another holder kept it for `limit`. Tries every
// `interval`, blocking the calling thread: only for threads of the install's own, never the main
// thread or a worker of the run time. The error when the lock file cannot be opened: the folder
// is missing, or the name holds a link or anything but a plain file.
Result<std::optional<UpdateFolderLock>> lock_update_folder(const std::filesystem::path& folder,
                                                           rt::Clock::duration limit,
                                                           rt::Clock::duration interval);

// The same, tried once: it never waits, so any thread may ask.
Result<std::optional<UpdateFolderLock>> try_lock_update_folder(const std::filesystem::path& folder);

// The same without a limit, sleeping on the run time's timer between tries, so no thread waits.
rt::Task<Result<UpdateFolderLock>> lock_update_folder_async(std::filesystem::path folder,
                                                            rt::Clock::duration interval);

}  // namespace vemo::update
