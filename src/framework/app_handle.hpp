#pragma once
// A handle to the running application: cheap to copy, usable from any thread. It reads the
// compiled-in configuration, reaches the main thread, finds windows, holds managed state and
// ends or restarts the application.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "config/context.hpp"
#include "framework/managed_state.hpp"

namespace vemo::fw {

namespace detail {
class AppCore;
}

class Window;

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<detail::AppCore> core);

  const config::AppConfig& config() const;
  const config::PackageDetails& package_info() const;
  const std::optional<config::IconImage>& window_icon() const;
  // The display name ("name" of the package details) and the running version as text.
  const std::string& name() const;
  std::string version() const;

  // True on the thread that runs (or will run) the event loop.
  static bool on_main_thread();

  // Runs the job on the main thread: at once when called there, else posted to the loop. False,
  // and the job is dropped unrun, once the loop can no longer take jobs.
  bool run_on_main_thread(std::function<void()> job) const;

  // The window with this label, while it is open.
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;

  // Managed state: register a value once per type, then look it up from anywhere.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return managed_state().manage(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return managed_state().try_get<T>();
  }

  // Asks the loop to exit with the code: an exit request that the run-event handler may hold
  // back. Returns at once; from any thread.
  void exit(std::int32_t code) const;

  // The exit path runs (exit request with kRestartExitCode, never held back, then the exit
  // event), then the program found at the executable's path as it was at start (a swapped-in
  // update, if any) starts again without arguments. Does not return: a caller off the main
  // thread waits there until the process is replaced.
  [[noreturn]] void restart() const;

  detail::AppCore& core() const { return *core_; }

 private:
  ManagedState& managed_state() const;
  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace vemo::fw
