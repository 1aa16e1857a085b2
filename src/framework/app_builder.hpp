#pragma once
// Building the application from the compiled-in context, and its event loop on the main thread.

#include <functional>
#include <memory>

#include "base/result.hpp"
#include "config/context.hpp"
#include "framework/app_handle.hpp"
#include "framework/command.hpp"
#include "framework/menu.hpp"
#include "framework/plugin.hpp"
#include "framework/run_event.hpp"

namespace vemo::fw {

using MenuBuilder = std::function<Result<Menu>(const AppHandle&)>;
using MenuEventListener = std::function<void(const AppHandle&, const MenuEvent&)>;
using SetupHook = std::function<Result<void>(const AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;

class Application;

// Everything here is optional. Used on the main thread.
class AppBuilder {
 public:
  // Plug-ins are set up in registration order; their names must differ.
  AppBuilder& plugin(std::shared_ptr<Plugin> plugin);
  AppBuilder& menu(MenuBuilder builder);
  AppBuilder& on_menu_event(MenuEventListener listener);
  // The application's own commands (keys without "plugin:").
  AppBuilder& invoke_handler(CommandHandler handler);
  // Runs on the main thread when the loop is ready; an error ends the process with
  // "Failed to setup app: {}".
  AppBuilder& setup(SetupHook hook);

  // Takes the context apart: configuration, package details and icon into shared state, the
  // assets as the source of the application's own pages ("vemo://localhost/..."), the access
  // rules behind a lock for the dispatcher. Initialises the toolkit and builds the menu; fails
  // when there is no display or the menu builder fails.
  Result<Application> build(config::Context context);

 private:
  std::vector<std::shared_ptr<Plugin>> plugins_;
  MenuBuilder menu_;
  MenuEventListener menu_listener_;
  CommandHandler invoke_handler_;
  SetupHook setup_;
};

class Application {
 public:
  explicit Application(AppHandle handle) : handle_(std::move(handle)) {}
  const AppHandle& handle() const { return handle_; }

  // Runs the loop on the main thread; never returns. The process ends (or starts again) after
  // the exit event.
  [[noreturn]] void run(RunEventHandler on_run_event) &&;

 private:
  AppHandle handle_;
};

}  // namespace vemo::fw
