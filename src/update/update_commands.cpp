#include "update/update_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/text.hpp"
#include "config/app_config.hpp"
#include "framework/paths.hpp"

namespace vemo::update {

namespace {

// Only answers built for a build without an updater take this form; nothing stores it.
nlohmann::json unconfigured_status() {
  return {
      {"state", "unconfigured"}, {"current", ""}, {"version", ""}, {"notes", ""}, {"notes_ar", ""},
      {"received", 0},           {"total", 0},    {"step", ""},    {"error", ""}};
}

}  // namespace

nlohmann::json update_state_command(const fw::AppHandle& app) {
  (void)app;
  // The update routine and its status record join this build with its updater section; until
  // then every build answers as one without an updater.
  return unconfigured_status();
}

rt::Task<nlohmann::json> update_now_command(fw::AppHandle app, bool download) {
  (void)download;
  co_return update_state_command(app);
}

void log_update(const fw::AppHandle& app, std::string_view message) {
  const auto folder = fw::app_log_dir(app);
  if (!folder) return;
  std::error_code ignored;
  std::filesystem::create_directories(*folder, ignored);
  const auto path = *folder / "update.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  const std::string line = subst("[{}] {}\n", seconds, std::string(message));
  // One write, so lines from different threads do not interleave.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace vemo::update
