#pragma once
// Switches error reporting on, at most once per process: builds the record from the log folder,
// the DSN and public mode the application shell hands down, the version and sw_vers; the first
// successful call also installs the report panic hook and starts one sending run. Every failure
// is silent and leaves reporting off.

#include <filesystem>
#include <optional>
#include <string>

#include "framework/app_handle.hpp"

namespace vemo::report {

// What the shell decides: the DSN text (VEMO_SENTRY_DSN, else its built-in one) and public mode.
struct ReportSettings {
  std::optional<std::string> dsn;
  bool public_mode = false;
};

// Run once by the set-up hook, on the main thread.
void configure_reports(const fw::AppHandle& app, const ReportSettings& settings);

// The same with the log folder (nothing when the framework has none) and the version text given.
// True when this call switched reporting on.
bool configure_reports_with(const std::optional<std::filesystem::path>& log_dir,
                            const std::string& version_text, const ReportSettings& settings);

// The version of macOS as "/usr/bin/sw_vers -productVersion" prints it; empty when it cannot run.
std::string read_os_version();

}  // namespace vemo::report
