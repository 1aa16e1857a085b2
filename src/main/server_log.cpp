#include "main/server_log.hpp"

#include <fcntl.h>

#include <system_error>

namespace vemo::shell {

namespace fs = std::filesystem;

fs::path choose_server_log(const std::optional<fs::path>& log_folder, const fs::path& reader_root) {
  const fs::path log = (log_folder ? *log_folder : reader_root) / "server.log";
  std::error_code ignored;
  if (log.has_parent_path()) fs::create_directories(log.parent_path(), ignored);
  return log;
}

int open_server_log(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

}  // namespace vemo::shell
