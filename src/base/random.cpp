/*
 * Reads exactly the requested number of bytes from a random device, or reports failure.
 */
#include "base/random.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vemo {

std::optional<std::string> read_random_bytes(std::size_t count, const char* source) {
  const int fd = ::open(source, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::read(fd, bytes.data() + got, count - got);
    // Interrupted reads are retried; end of file or any other error ends the loop, leaving got
    // short.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != count) return std::nullopt;
  return bytes;
}

}  // namespace vemo
