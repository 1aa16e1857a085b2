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

Result<std::filesystem::path> temporary_folder_on_disk(FileSystemCalls& calls) {
  const char* chosen = std::getenv("TMPDIR");
  if (chosen && *chosen) {
    // The user's choice stands; a folder in memory is no place for what must not be memory.
    if (calls.keeps_files_in_memory(chosen).value_or(false)) {
      return fail(subst("the temporary folder {} keeps its files in memory", chosen));
    }
    return std::filesystem::path(chosen);
  }
  // /var/tmp is where large temporary files belong, and is on a disk where /tmp is not.
  for (const char* folder : {"/tmp", "/var/tmp"}) {
    if (!calls.keeps_files_in_memory(folder).value_or(false)) return std::filesystem::path(folder);
  }
  return fail("the temporary folders /tmp and /var/tmp keep their files in memory");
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
