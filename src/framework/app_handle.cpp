/*
 * Implements the application handle as a thin forwarder to a shared application core. Accessors
 * read through the held pointer, and window lookups wrap the core's window cores in Window values.
 * Exit and restart reach the main thread before acting.
 */
#include "framework/app_handle.hpp"

#include <unistd.h>

#include "base/panic.hpp"
#include "framework/internal/app_core.hpp"
#include "framework/window.hpp"

namespace vemo::fw {

AppHandle::AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {
  // A null core is refused here, so every other method may dereference core_ without a check.
  if (!core_) panic("an application handle needs an application");
}

const config::AppConfig& AppHandle::config() const {
  return core_->config();
}
const config::PackageDetails& AppHandle::package_info() const {
  return core_->package();
}
const std::optional<config::IconImage>& AppHandle::window_icon() const {
  return core_->icon();
}
const std::string& AppHandle::name() const {
  return core_->package().display_name;
}
std::string AppHandle::version() const {
  return core_->package().semantic_version.text();
}

bool AppHandle::run_on_main_thread(std::function<void()> job) const {
  return core_->run_on_main_thread(std::move(job));
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  if (auto core = core_->find_window(label)) return Window(std::move(core));
  return std::nullopt;
}

std::vector<Window> AppHandle::windows() const {
  std::vector<Window> all;
  for (auto& core : core_->all_windows())
    all.emplace_back(std::move(core));
  return all;
}

void AppHandle::exit(std::int32_t code) const {
  // The lambda holds its own copy of the core pointer, so the core outlives this handle until the
  // posted job has run.
  auto core = core_;
  run_on_main_thread([core, code] { core->request_exit(code); });
}

void AppHandle::restart() const {
  auto core = core_;
  // On the main thread the exit path runs directly; end_process is reached only if request_exit
  // returns.
  if (on_main_thread()) {
    core->request_exit(kRestartExitCode);  // runs the exit path and ends in the new process
    detail::end_process(kRestartExitCode);
  }
  // No loop to run the exit path any more: start again from here.
  if (!core->post([core] { core->request_exit(kRestartExitCode); }))
    detail::end_process(kRestartExitCode);
  // The main thread replaces the process soon.
  for (;;)
    ::pause();
}

ManagedState& AppHandle::managed_state() const {
  return core_->state();
}

}  // namespace vemo::fw
