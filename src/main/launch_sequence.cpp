#include "main/launch_sequence.hpp"

#include <filesystem>
#include <memory>
#include <optional>

#include "base/panic.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/url.hpp"
#include "framework/paths.hpp"
#include "main/reader_paths.hpp"
#include "main/reader_server.hpp"
#include "main/reader_window.hpp"
#include "main/server_log.hpp"
#include "main/server_token.hpp"
#include "main/spawn_reader_server.hpp"
#include "main/working_library.hpp"
#include "report/fail_start.hpp"

namespace vemo::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLibraryTitle = "Vemo One could not open its library";
constexpr const char* kStartTitle = "Vemo One could not start";
constexpr std::uint16_t kPreferredPort = 8799;
constexpr std::uint16_t kAnyFreePort = 0;

std::optional<fs::path> known_folder(const Result<fs::path>& folder) {
  if (!folder) return std::nullopt;
  return *folder;
}

}  // namespace

void launch_sequence(fw::AppHandle app, fw::Window window, PageOriginLock origin_lock) {
  // A kept update is put in place here, before anything else, once self-update arrives.

  ReaderPaths paths = find_reader_paths();
  auto library = prepare_working_library(paths, fw::app_data_dir(app));
  if (!library) return report::fail_start(app, kLibraryTitle, library.error());
  paths.library = *library;

  const fs::path server_log = choose_server_log(known_folder(fw::app_log_dir(app)), paths.root);
  const std::string token = make_server_token();
  const std::string version = app.version();

  // Another program may hold the usual port; the first start's error is never shown.
  auto started = spawn_reader_server(paths, kPreferredPort, server_log, token, version);
  if (!started) started = spawn_reader_server(paths, kAnyFreePort, server_log, token, version);
  if (!started) {
    return report::fail_start(app, kStartTitle,
                              subst("{}\n\nLooked for the reader at:\n{}\nand a library at:\n{}",
                                    started.error(), paths.script, paths.library));
  }
  const std::string base_address = started->base_address;
  if (!app.manage(std::make_shared<ReaderServer>(std::move(started->child)))) {
    panic("the reading server was registered twice");
  }
  auto watcher = spawn_thread([app] { watch_server_exit(app); });
  if (!watcher) panic("failed to spawn thread: " + watcher.error());

  origin_lock.store(subst("{}/", base_address));

  // The direct remote-reading service starts here, with the base address and the token, once
  // it arrives.

  const std::string page_address = subst("{}/?t={}", base_address, token);
  auto page = Url::parse(page_address);
  if (!page) {
    return report::fail_start(
        app, kStartTitle,
        subst("the server reported {}, which is not a URL: {}\n\nLooked for the reader at:\n{}",
              page_address, page.error(), paths.script));
  }
  app.run_on_main_thread(open_reader_page(window, *page));
}

}  // namespace vemo::shell
