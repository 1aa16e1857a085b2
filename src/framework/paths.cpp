/*
 * Finds the per-user folders from $HOME: home_dir reads the environment, and app_folder passes the
 * home folder, the folder kind and the application's bundle identifier to config::user_folder.
 */
#include "framework/paths.hpp"

#include <cstdlib>

namespace vemo::fw {

Result<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, so an empty path is never returned as the home folder.
  if (home == nullptr || *home == '\0')
    return fail("could not find the home folder: HOME is not set");
  return std::filesystem::path(home);
}

Result<std::filesystem::path> app_folder(const AppHandle& app, config::UserFolder kind) {
  auto home = home_dir();
  // A failure to find the home folder is passed on unchanged.
  if (!home) return home;
  return config::user_folder(*home, kind, app.config().bundle_identifier);
}

Result<std::filesystem::path> app_data_dir(const AppHandle& app) {
  return app_folder(app, config::UserFolder::data);
}
Result<std::filesystem::path> app_cache_dir(const AppHandle& app) {
  return app_folder(app, config::UserFolder::cache);
}
Result<std::filesystem::path> app_log_dir(const AppHandle& app) {
  return app_folder(app, config::UserFolder::log);
}

}  // namespace vemo::fw
