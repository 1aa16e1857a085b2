#include "base/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/owned_fd.hpp"

namespace vemo {

std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                           std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer that never comes. It changes
  // nothing for the regular files that pass the check below.
  const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return std::nullopt;

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[8192];
  // The size is only a hint (files of /proc say 0, and a file may grow while it is read): the
  // limit holds for what is actually read.
  for (;;) {
    const std::size_t room = max_bytes - bytes.size();
    const std::size_t want = room < sizeof buffer ? room + 1 : sizeof buffer;
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    if (static_cast<std::size_t>(n) > room) return std::nullopt;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace vemo
