/*
 * Switches reporting on: builds the record, stores it in the process-wide cell, installs the panic
 * hook and starts one background sending run. Each failed step returns false before the later
 * steps run. A second call therefore finds the cell full and installs no second hook.
 */
#include "report/configure_reports.hpp"

#include "framework/paths.hpp"
#include "report/panic_report.hpp"
#include "report/report_config.hpp"
#include "report/send_reports.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"

namespace vemo::report {

std::string read_os_version() {
  const auto ran = rt::run_and_capture("/usr/bin/sw_vers", {"-productVersion"});
  // When sw_vers cannot be run, the record gets an empty OS version.
  if (!ran) return {};
  return os_version_from_output(ran->out);
}

void configure_reports(const fw::AppHandle& app, const ReportSettings& settings) {
  configure_reports_with(value_if_ok(fw::app_log_dir(app)),
                         app.package_info().semantic_version.text(), settings);
}

bool configure_reports_with(const std::optional<std::filesystem::path>& log_dir,
                            const std::string& version_text, const ReportSettings& settings) {
  auto config = make_report_config(log_dir, settings.dsn, settings.public_mode, version_text,
                                   read_os_version);
  if (!config) return false;
  // A lost race or a repeated call stops here, before any hook or sending run is added.
  if (!store_report_config(std::move(*config))) return false;
  // The hook goes in only after the record, so a report it stores always finds it.
  install_report_panic_hook();
  // The sending run is started on the runtime and not awaited; this call returns at once.
  rt::spawn(send_pending_reports());
  return true;
}

}  // namespace vemo::report
