/*
 * Resolves the library file the server opens: one named in the environment is used in place,
 * otherwise a private copy is kept in the data folder. prepare_working_library creates the folder
 * and calls copy_starter_library only when nothing exists at the target path. The copy opens the
 * source, creates the target exclusively, clones or streams the bytes, sets the permission bits
 * and removes the target on any failure.
 */
#include "main/working_library.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/owned_fd.hpp"
#include "base/text.hpp"

namespace vemo::shell {

namespace fs = std::filesystem;

namespace {

Result<void> copy_contents(int from, int to) {
  // FICLONE asks for a copy-on-write clone. When it fails for any reason, the bytes are copied
  // with a read and write loop instead.
  if (::ioctl(to, FICLONE, from) == 0) return {};
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than treated as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error_text(errno));
    if (n == 0) return {};
    ssize_t done = 0;
    // A write may take fewer bytes than asked, so the loop goes on until all n bytes are out.
    while (done < n) {
      const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(error_text(errno));
      done += w;
    }
  }
}

}  // namespace

Result<void> copy_starter_library(const fs::path& from, const fs::path& to) {
  OwnedFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return fail(error_text(errno));
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) return fail(error_text(errno));
  // A directory can be opened read-only but not copied, so it is refused with the EISDIR text.
  if (S_ISDIR(info.st_mode)) return fail(error_text(EISDIR));
  // O_EXCL: a library that appeared meanwhile is the user's and stays untouched.
  OwnedFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (target.get() < 0) return fail(error_text(errno));
  auto copied = copy_contents(source.get(), target.get());
  // The bits are set only after a successful copy; masking with 07777 drops the file-type bits.
  // Until then the file keeps mode 0600.
  if (copied && ::fchmod(target.get(), info.st_mode & 07777) != 0) copied = fail(error_text(errno));
  // A close error replaces the result only when no earlier step failed, so the first error is the
  // one reported.
  if (target.close() != 0 && copied) copied = fail(error_text(errno));
  // A half-made copy would pass for the user's library at the next launch.
  if (!copied) ::unlink(to.c_str());
  return copied;
}

Result<fs::path> prepare_working_library(const ReaderPaths& paths,
                                         const Result<fs::path>& data_folder) {
  if (paths.library_from_env) return paths.library;
  if (!data_folder) return fail(subst("no data directory for the reader: {}", data_folder.error()));
  const fs::path& folder = *data_folder;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(subst("could not create {}: {}", folder, error.message()));
  // The folder is made private at every launch, including when it already existed.
  if (::chmod(folder.c_str(), 0700) != 0) {
    return fail(
        subst("could not make {} readable by this Mac user only: {}", folder, error_text(errno)));
  }
  const fs::path working = folder / "library.sqlite3";
  struct stat info {};
  // Any existing entry at this path, of whatever kind, counts as the user's library and is
  // returned untouched.
  if (::stat(working.c_str(), &info) == 0) return working;
  if (auto copied = copy_starter_library(paths.library, working); !copied) {
    return fail(subst("could not copy the starter library from {} to {}: {}", paths.library,
                      working, copied.error()));
  }
  return working;
}

}  // namespace vemo::shell
