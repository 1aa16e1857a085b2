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
#include "base/owned_fd.hpp"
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

// The file stays open across lines, so a line still reaches it when the process has no descriptor
// left to open one with.
class LogFile {
 public:
  void append(const fs::path& file, std::string_view line) {
    const std::lock_guard lock(mutex_);
    // The link itself is measured (and deleted), never what it points to.
    struct stat at_path {};
    const bool present = ::lstat(file.c_str(), &at_path) == 0;
    if (present && at_path.st_size > kMaxLogBytes) {
      ::unlink(file.c_str());
      fd_ = OwnedFd();
    } else if (!present || file != path_ || !is_open_at(at_path)) {
      fd_ = OwnedFd();
    }
    // Closed before the open, so the descriptor given back is there to be taken again.
    if (!fd_ && !open(file)) return;
    write_all(fd_.get(), line);
  }

 private:
  // Whether the kept descriptor is still the file the path names: one removed, renamed over or
  // replaced by a link differs in device, inode or link count.
  bool is_open_at(const struct stat& at_path) const {
    struct stat kept {};
    return fd_ && ::fstat(fd_.get(), &kept) == 0 && kept.st_dev == at_path.st_dev &&
           kept.st_ino == at_path.st_ino && kept.st_nlink == at_path.st_nlink;
  }

  bool open(const fs::path& file) {
    std::error_code ignored;
    fs::create_directories(file.parent_path(), ignored);
    // O_NONBLOCK: a FIFO planted at the path fails the open instead of waiting for a reader.
    OwnedFd fd(::open(file.c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    struct stat opened {};
    if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
    fd_ = std::move(fd);
    path_ = file;
    return true;
  }

  std::mutex mutex_;
  fs::path path_;
  OwnedFd fd_;
};

LogFile& log_file() {
  static LogFile* const file = new LogFile;  // never destroyed: threads may log during exit
  return *file;
}

}  // namespace

void direct_log(std::string_view message) {
  const char* home = std::getenv("HOME");
  if (!home || !is_valid_utf8(home)) return;
  const fs::path file = fs::path(home) / "Library/Application Support/Vemo/direct.log";
  log_file().append(file, subst("{} {}\n", unix_seconds(), message));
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
