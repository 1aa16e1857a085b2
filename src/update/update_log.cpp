#include "update/update_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "framework/paths.hpp"

namespace vemo::update {

void log_update(const fw::AppHandle& app, std::string_view message) {
  const auto folder = fw::app_log_dir(app);
  if (!folder) return;
  append_update_line(*folder, unix_seconds(), message);
}

void append_update_line(const std::filesystem::path& log_folder, std::uint64_t seconds,
                        std::string_view message) {
  std::error_code ignored;
  std::filesystem::create_directories(log_folder, ignored);
  const int fd =
      ::open((log_folder / "update.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string line = "[" + std::to_string(seconds) + "] ";
  // Outside text (an entry name, a server's answer) must not forge a line of its own.
  line += loggable_text(message);
  line += '\n';
  // One write keeps lines of different threads whole in append mode.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace vemo::update
