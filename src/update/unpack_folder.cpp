#include "update/unpack_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace vemo::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "vemo-one-update-";

// The folder at `path`, opened without following a link, when it is a real folder of this user.
OwnedFd open_own_folder(const fs::path& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISDIR(opened.st_mode) ||
      opened.st_uid != ::geteuid()) {
    return OwnedFd();
  }
  return fd;
}

// Whether `path` still names the folder open at `fd`: a clean-up may have removed it between
// the two, and another install may have made a new one of the same name since.
bool still_names(const fs::path& path, int fd) {
  struct stat opened {
  }, named{};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

Result<UnpackFolder> UnpackFolder::create(const fs::path& temporary) {
  // Between mkdtemp and flock another copy's launch clean-up may take the fresh folder for a
  // leftover; then it is gone or going, and the next try makes another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string text = (temporary / (std::string(kPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(text.data())) return fail(error_text(errno));
    OwnedFd fd(::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      const int error = errno;
      if (error == ENOENT) continue;
      ::rmdir(text.c_str());
      return fail(error_text(error));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && still_names(text, fd.get())) {
      return UnpackFolder(text, std::move(fd));
    }
  }
  return fail("no folder to unpack in could be kept for this install");
}

UnpackFolder::~UnpackFolder() {
  if (!lock_) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  // The lock goes with lock_, after the folder.
}

void clear_unpack_leftovers(const fs::path& temporary) {
  std::error_code error;
  for (fs::directory_iterator it(temporary, error), end; !error && it != end; it.increment(error)) {
    const fs::path path = it->path();
    if (!path.filename().string().starts_with(kPrefix)) continue;
    const OwnedFd fd = open_own_folder(path);
    // A folder whose lock is held belongs to an install that runs right now.
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !still_names(path, fd.get())) {
      continue;
    }
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

}  // namespace vemo::update
