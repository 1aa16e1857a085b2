/*
 * Drives the launch on its own thread. It first hands over any kept update, then locates the
 * reader, prepares the working library, chooses the server log and makes a token. Finally it wires
 * bring_up_reader's calls to the application: register the server process as managed state, start
 * the exit-watcher thread, store the origin in the shared lock, spawn the direct service and post
 * the page to the main thread. Failures go through report::fail_start with stop_reader_server.
 */
#include "main/launch_sequence.hpp"

#include <filesystem>
#include <memory>
#include <optional>

#include "base/panic.hpp"
#include "base/thread.hpp"
#include "direct/serve_direct.hpp"
#include "framework/paths.hpp"
#include "main/bring_up_reader.hpp"
#include "main/opened_list.hpp"
#include "main/reader_paths.hpp"
#include "main/reader_server.hpp"
#include "main/reader_window.hpp"
#include "main/server_log.hpp"
#include "main/server_token.hpp"
#include "main/spawn_reader_server.hpp"
#include "main/working_library.hpp"
#include "report/fail_start.hpp"
#include "update/hand_over.hpp"

namespace vemo::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLibraryTitle = "Vemo One could not open its library";

}  // namespace

void launch_sequence(fw::AppHandle app, fw::Window window, PageOriginLock origin_lock) {
  // Runs before anything else starts; the server stop and the opened-list save reach it only as
  // callbacks.
  update::hand_over_kept_update(
      app, {.stop_reader_server = stop_reader_server,
            .save_opened_list = [](const fw::AppHandle& a) { save_opened_list(a); }});

  ReaderPaths paths = find_reader_paths();
  auto library = prepare_working_library(paths, fw::app_data_dir(app));
  // A library that cannot be prepared ends the launch before any server is spawned.
  if (!library) {
    return report::fail_start(app, kLibraryTitle, library.error(), stop_reader_server);
  }
  paths.library = *library;

  // An error from app_log_dir is not reported here; only its value, if any, reaches
  // choose_server_log.
  const fs::path server_log = choose_server_log(value_if_ok(fw::app_log_dir(app)), paths.root);
  const std::string token = make_server_token();
  const std::string version = app.version();

  // The lambdas capture locals by reference, which holds because bring_up_reader calls them before
  // it returns. The watcher thread gets its own copy of the handle, and the posted job is built
  // before it is queued.
  bring_up_reader(
      paths, token,
      {
          .spawn_server =
              [&](std::uint16_t port) {
                return spawn_reader_server(paths, port, server_log, token, version);
              },
          .register_server =
              [&](rt::Child child) {
                // A false return means a ReaderServer is already managed, and that is treated as
                // fatal.
                if (!app.manage(std::make_shared<ReaderServer>(std::move(child)))) {
                  panic("the reading server was registered twice");
                }
              },
          .start_watcher =
              [&] {
                auto watcher = spawn_thread([app] { watch_server_exit(app); });
                if (!watcher) panic("failed to spawn thread: " + watcher.error());
              },
          .store_origin = [&](std::string origin) { origin_lock.store(std::move(origin)); },
          .start_direct =
              [](std::string base, std::string token) {
                // The task is spawned on the runtime and never awaited.
                rt::spawn(direct::serve_direct(std::move(base), std::move(token)));
              },
          // A main thread that is gone takes no page; nothing further happens then.
          .post_page =
              [&](Url page) { app.run_on_main_thread(open_reader_page(window, std::move(page))); },
          .fail_start =
              [&](const std::string& title, const std::string& detail) {
                report::fail_start(app, title, detail, stop_reader_server);
              },
      });
}

}  // namespace vemo::shell
