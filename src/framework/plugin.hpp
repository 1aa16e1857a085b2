#pragma once
// A plug-in: a named family of page commands ("plugin:<name>|<command>") with hooks into the
// application's life. Every hook runs on the main thread; all are optional.

#include <string>
#include <vector>

#include "base/result.hpp"
#include "framework/app_handle.hpp"
#include "framework/command.hpp"
#include "framework/run_event.hpp"
#include "framework/window.hpp"

namespace vemo::fw {

class Plugin {
 public:
  virtual ~Plugin() = default;

  virtual std::string name() const = 0;

  // Scripts added to the top frame of every page at document start, after the framework's own.
  virtual std::vector<std::string> init_scripts() const { return {}; }

  // Once, when the loop is ready, before the application's set-up hook. An error ends the
  // process like a set-up error.
  virtual Result<void> setup(const AppHandle& app) {
    (void)app;
    return {};
  }

  // Serves one command of the family; false when it does not serve `call.command` (the call is
  // then left untouched and answered "Command {} not found").
  virtual bool handle(Invocation& call) {
    (void)call;
    return false;
  }

  // A window was built and is about to be shown.
  virtual void on_window_ready(const Window& window) { (void)window; }
  // A window is about to close (its geometry is still there).
  virtual void on_window_closing(const Window& window) { (void)window; }
  // Every run event, before the application's handler sees it.
  virtual void on_run_event(const AppHandle& app, const RunEvent& event) {
    (void)app;
    (void)event;
  }
};

}  // namespace vemo::fw
