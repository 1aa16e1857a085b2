#include "base/temporary_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text.hpp"

namespace vemo {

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

}  // namespace vemo
