#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include "base/text.hpp"

namespace vemo {

std::filesystem::path part_path(const std::filesystem::path& path) {
  auto text = path.native();
  text += ".part";
  return text;
}

Result<void> write_atomically(const std::filesystem::path& path, std::string_view bytes) {
  const auto part = part_path(path);
  // Whatever holds the part name goes first: opening a FIFO there would block for good, and a
  // link would be written through.
  ::unlink(part.c_str());
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(error_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(error_text(errno));
  if (std::rename(part.c_str(), path.c_str()) != 0) return fail(error_text(errno));
  return {};
}

}  // namespace vemo
