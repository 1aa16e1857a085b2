/*
 * Picks, opens and appends to server.log. choose_server_log gives the path, each output reader
 * opens its own descriptor with open_server_log, and every line goes through
 * append_server_log_line.
 */
#include "main/server_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace vemo::shell {

namespace fs = std::filesystem;

fs::path choose_server_log(const std::optional<fs::path>& log_folder, const fs::path& reader_root) {
  const fs::path log = (log_folder ? *log_folder : reader_root) / "server.log";
  std::error_code ignored;
  // A folder that cannot be created is not reported here; open_server_log then returns -1, and
  // appending to -1 does nothing.
  if (log.has_parent_path()) fs::create_directories(log.parent_path(), ignored);
  return log;
}

int open_server_log(const fs::path& path) {
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void append_server_log_line(int fd, std::string_view text) {
  if (fd < 0) return;
  struct stat info {};
  // With O_APPEND, each write lands at the end as it stands after the truncation, so emptying the
  // file leaves no gap before the next line.
  if (::fstat(fd, &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > kServerLogByteLimit) {
    (void)::ftruncate(fd, 0);
  }
  std::string line(text);
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write failures are not the server's problem
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace vemo::shell
