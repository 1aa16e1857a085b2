#pragma once
// The application's per-user folders: the bundle identifier under fixed folders of the home
// folder (data, cache, logs). Nothing is created here.

#include <filesystem>

#include "base/result.hpp"
#include "config/app_config.hpp"
#include "framework/app_handle.hpp"

namespace vemo::fw {

// $HOME; "could not find the home folder: HOME is not set" when it is unset or empty.
Result<std::filesystem::path> home_dir();

Result<std::filesystem::path> app_folder(const AppHandle& app, config::UserFolder kind);
Result<std::filesystem::path> app_data_dir(const AppHandle& app);
Result<std::filesystem::path> app_cache_dir(const AppHandle& app);
Result<std::filesystem::path> app_log_dir(const AppHandle& app);

}  // namespace vemo::fw
