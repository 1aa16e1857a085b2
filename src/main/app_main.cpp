/*
 * Assembles the reader application on the main thread without running it. It records the start
 * time, raises the open-files limit and obtains the configuration context. It then registers the
 * dialog and window-state plug-ins, plus the updater plug-in when configured, along with the menu,
 * menu-event, invoke and set-up hooks, and builds the application. The origin lock made here
 * reaches the set-up hook as a copy.
 */
#include "main/app_main.hpp"

#include "base/open_files_limit.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"
#include "config/context.hpp"
#include "config/embedded_assets.hpp"
#include "framework/dialog.hpp"
#include "framework/window_state.hpp"
#include "main/app_menu.hpp"
#include "main/obtain_context.hpp"
#include "main/page_commands.hpp"
#include "main/page_origin_lock.hpp"
#include "main/run_events.hpp"
#include "main/setup_app.hpp"
#include "main/start_time.hpp"
#include "update/updater_plugin.hpp"

namespace vemo::shell {

fw::Application build_app() {
  (void)StartTime::millis();
  raise_open_files_limit();

  auto context =
      obtain_context([] { return config::build_context(config::embedded_page_assets()); });
  const PageOriginLock origin_lock;

  fw::AppBuilder builder;
  builder.plugin(fw::dialog_plugin());
  builder.plugin(fw::window_state_plugin({".window-state.json", fw::kStateAll}));
  // The updater plug-in is registered only when the configuration names an updater; otherwise the
  // application has no update machinery at all.
  if (config::updater_configured(context.configuration)) builder.plugin(update::updater_plugin());

  builder.menu(build_app_menu);
  builder.on_menu_event(emit_command);
  builder.invoke_handler(invoke_handler);
  // The lambda captures the lock by value, so the hook holds its own copy after build_app returns.
  builder.setup([origin_lock](const fw::AppHandle& app) { return setup_app(origin_lock, app); });

  auto app = std::move(builder).build(std::move(context));
  // A failed build is fatal, and the panic message carries the builder's error text.
  if (!app) panic(subst("the reader window could not be built: {}", app.error()));
  return std::move(*app);
}

void app_main() {
  build_app().run(on_run_event);
}

}  // namespace vemo::shell
