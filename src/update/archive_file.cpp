/*
 * Reads a stored archive whole through one descriptor. It opens without following a final link,
 * uses fstat to check for a regular file within kMaxArchiveBytes, then reads in 64 KiB chunks.
 * Each failure closes the descriptor before returning.
 */
#include "update/archive_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"

namespace vemo::update {

Result<std::string> read_archive_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps open from waiting on a FIFO, which the S_ISREG check then refuses.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(error_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxArchiveBytes) {
    ::close(fd);
    return fail(error_text(EFBIG));
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read cut short by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return fail(error_text(e));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The fstat size only sizes the reservation; a file that grows while being read is caught
    // here.
    if (bytes.size() > kMaxArchiveBytes) {
      ::close(fd);
      return fail(error_text(EFBIG));
    }
  }
  ::close(fd);
  return bytes;
}

}  // namespace vemo::update
