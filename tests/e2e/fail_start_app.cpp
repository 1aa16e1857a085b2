// A program on the framework that fails its start the way the launch thread does, for the
// end-to-end checks of the fatal start-up path. It configures error reporting at set-up, opens a
// window and then, by VEMO_E2E_FAIL_WHEN:
//   "launch"     (default) registers a stand-in reading server ("sleep 300") the way the launch
//                does, prints {"type":"server","pid":N} for it and calls fail_start from a launch
//                thread;
//   "after-exit" lets the loop end first and calls fail_start from a thread while the exit event
//                is being handled, when the main thread no longer takes work.
// The title and detail come from VEMO_E2E_FAIL_TITLE and VEMO_E2E_FAIL_DETAIL. It prints one line
// "fail_start" just before the call.

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "base/thread.hpp"
#include "config/context.hpp"
#include "config/embedded_assets.hpp"
#include "framework/app_builder.hpp"
#include "framework/dialog.hpp"
#include "framework/window.hpp"
#include "main/built_in_values.hpp"
#include "main/reader_server.hpp"
#include "report/configure_reports.hpp"
#include "report/fail_start.hpp"
#include "runtime/process.hpp"

namespace {

using namespace vemo;

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

// A long-running child in the managed state, as a started reading server would be.
Result<void> register_server(const fw::AppHandle& app) {
  auto child = rt::spawn_process({.program = "sleep",
                                  .args = {"300"},
                                  .in = rt::Stdio::null,
                                  .out = rt::Stdio::null,
                                  .err = rt::Stdio::null});
  if (!child) return vemo::fail("could not start sleep: " + child.error());
  const pid_t pid = child->pid();
  if (!app.manage(std::make_shared<shell::ReaderServer>(std::move(*child)))) {
    return vemo::fail("the reading server was registered twice");
  }
  std::cout << R"({"type":"server","pid":)" << pid << "}" << std::endl;
  return {};
}

// As the application's own set-up hands them to reporting.
report::ReportSettings report_settings() {
  return {.dsn = shell::env_or_default("VEMO_SENTRY_DSN"), .public_mode = shell::is_public()};
}

void fail(const fw::AppHandle& app) {
  std::cout << "fail_start" << std::endl;
  report::fail_start(app, env_or("VEMO_E2E_FAIL_TITLE", "Vemo One could not start"),
                     env_or("VEMO_E2E_FAIL_DETAIL", "no detail"), shell::stop_reader_server);
}

}  // namespace

int main() {
  const bool after_exit = env_or("VEMO_E2E_FAIL_WHEN", "launch") == "after-exit";
  auto context = config::build_context(config::embedded_page_assets());
  context.window_icon = config::embedded_window_icon();

  auto built = fw::AppBuilder()
                   .plugin(fw::dialog_plugin())
                   .setup([after_exit](const fw::AppHandle& app) -> Result<void> {
                     report::configure_reports(app, report_settings());
                     auto window = fw::WindowBuilder("reader")
                                       .title("Vemo One")
                                       .inner_size(800, 600)
                                       .url("about:blank")
                                       .build(app);
                     if (!window) return vemo::fail(window.error());
                     if (after_exit) {
                       app.exit(0);
                       return {};
                     }
                     if (auto server = register_server(app); !server) return server;
                     auto started = spawn_thread([app] { fail(app); });
                     if (!started) return vemo::fail(started.error());
                     return {};
                   })
                   .build(std::move(context));
  if (!built) {
    std::cerr << "could not build the application: " << built.error() << "\n";
    return 2;
  }
  std::move(*built).run([after_exit](const fw::AppHandle& app, fw::RunEvent& event) {
    if (!after_exit || !std::holds_alternative<fw::Exit>(event)) return;
    // The failing thread ends the process; the exit event must not end it first.
    if (!spawn_thread([app] { fail(app); })) std::_Exit(3);
    for (;;)
      ::pause();
  });
}
