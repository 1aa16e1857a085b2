/*
 * Takes the update folder's flock on a descriptor for update.lock in three ways that share one
 * opener and one single-attempt helper: a thread-blocking wait with a deadline, one try with no
 * wait, and a coroutine that retries without limit on the run time's timer. On success the
 * descriptor moves into the UpdateFolderLock, which holds the lock for its lifetime.
 */
#include "update/update_folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "base/text.hpp"

namespace vemo::update {

namespace fs = std::filesystem;

namespace {

Result<OwnedFd> open_lock_file(const fs::path& folder) {
  const fs::path path = folder / kUpdateLockName;
  // Not blocking: whatever another process may have put at the name is only looked at.
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return fail(error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(error_text(errno));
  // A fifo or device can be opened here without blocking, and this rejects it, so only a regular
  // file carries the lock.
  if (!S_ISREG(st.st_mode)) return fail(subst("{} is not a plain file", kUpdateLockName));
  return fd;
}

// True once held, false while another holder has it.
Result<bool> try_lock(const OwnedFd& fd) {
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return true;
    // EWOULDBLOCK means another descriptor holds the lock, while EINTR repeats the same try at
    // once.
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return fail(error_text(errno));
  }
}

}  // namespace

Result<std::optional<UpdateFolderLock>> lock_update_folder(const fs::path& folder,
                                                           rt::Clock::duration limit,
                                                           rt::Clock::duration interval) {
  auto fd = open_lock_file(folder);
  if (!fd) return fail(fd.error());
  const auto deadline = rt::Clock::now() + limit;
  for (;;) {
    const auto held = try_lock(*fd);
    if (!held) return fail(held.error());
    if (*held) return UpdateFolderLock(std::move(*fd));
    // The deadline is checked only after a failed try, so a zero limit gives exactly one attempt.
    // With a 60 s limit and 100 ms interval that is about 600 tries.
    if (rt::Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(interval);
  }
}

Result<std::optional<UpdateFolderLock>> try_lock_update_folder(const fs::path& folder) {
  // With no time to wait it tries once and never sleeps.
  return lock_update_folder(folder, {}, {});
}

rt::Task<Result<UpdateFolderLock>> lock_update_folder_async(fs::path folder,
                                                            rt::Clock::duration interval) {
  auto fd = open_lock_file(folder);
  if (!fd) co_return fail(fd.error());
  for (;;) {
    const auto held = try_lock(*fd);
    if (!held) co_return fail(held.error());
    if (*held) co_return UpdateFolderLock(std::move(*fd));
    co_await rt::sleep_for(interval);
  }
}

}  // namespace vemo::update
