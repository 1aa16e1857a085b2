#include "direct/direct_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"

namespace vemo::direct {

namespace fs = std::filesystem;

namespace {

constexpr off_t kMaxLogBytes = 1'000'000;

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void direct_log(std::string_view message) {
  const char* home = std::getenv("HOME");
  if (!home || !is_valid_utf8(home)) return;
  const fs::path folder = fs::path(home) / "Library/Application Support/Vemo";
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  const fs::path file = folder / "direct.log";

  // The link itself is measured (and deleted), never what it points to.
  struct stat info {};
  if (::lstat(file.c_str(), &info) == 0 && info.st_size > kMaxLogBytes) ::unlink(file.c_str());

  const std::string line = subst("{} {}\n", unix_seconds(), message);
  // O_NONBLOCK: a FIFO planted at the path fails the open instead of waiting for a reader.
  const int fd = ::open(file.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return;
  struct stat opened {};
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) write_all(fd, line);
  ::close(fd);
}

void direct_log_changed(std::string_view message) {
  static std::mutex mutex;
  static std::string last;
  {
    const std::lock_guard lock(mutex);
    if (message == last) return;
    last = message;
  }
  direct_log(message);
}

}  // namespace vemo::direct
