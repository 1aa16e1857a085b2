/*
 * Routes the framework's run events. An exit request is held back until any kept update is
 * installed, and the final exit gives a running installer limited time. Opened file URLs become
 * local paths that are added to the opened list and announced to the page. Coordination with the
 * installer rests on update::install_state, the install lock and install_with_lock.
 */
#include "main/run_events.hpp"

#include <mutex>
#include <thread>
#include <variant>

#include "base/percent_encoding.hpp"
#include "base/thread.hpp"
#include "base/unicode.hpp"
#include "base/url.hpp"
#include "config/names.hpp"
#include "framework/events.hpp"
#include "framework/window.hpp"
#include "main/opened_list.hpp"
#include "main/reader_server.hpp"
#include "update/install_state.hpp"

namespace vemo::shell {

namespace {

void hide_reader_window(const fw::AppHandle& app) {
  if (auto window = app.get_window(config::kReaderWindowLabel)) (void)window->hide();
}

void exit_requested(const fw::AppHandle& app, fw::ExitRequested& request) {
  using update::InstallState;
  // Once the install is done the exit goes ahead untouched; in every other state it is prevented
  // here.
  if (update::install_state() == InstallState::done) return;
  request.prevent_exit();
  // Running: whoever runs the install routine ends the application itself.
  if (update::install_state() != InstallState::idle) return;
  // Hidden first, so the quit shows at once while the install runs on the quit thread.
  hide_reader_window(app);
  const auto code = request.code();
  // Without a thread the exit simply stays held back; nothing else can be done from here.
  (void)spawn_thread([app, code] { finish_quit(app, code); }, {.name = "quit"});
}

}  // namespace

void finish_quit(const fw::AppHandle& app, std::optional<std::int32_t> code) {
  // Exits only when this call was the first to run the install routine; without a code the status
  // is 0.
  if (update::install_with_lock(app, false, stop_reader_server)) app.exit(code.value_or(0));
}

void final_exit(const fw::AppHandle& app, std::chrono::steady_clock::duration limit,
                std::chrono::steady_clock::duration interval) {
  hide_reader_window(app);
  // Does not block, because the installer may hold the lock for a long time.
  std::unique_lock lock(update::install_lock(), std::try_to_lock);
  if (lock.owns_lock()) {
    (void)update::install_kept_update(app, false, stop_reader_server);
    return;
  }
  // The installer holds the lock: give it time to finish, but not for an administrator prompt.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Stops at whichever comes first: install done, an administrator prompt needed, or the deadline.
  // For example, a limit of 5 s with 250 ms steps gives at most 20 sleeps.
  while (update::install_state() != update::InstallState::done && !update::install_needs_admin() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(interval);
}

std::optional<std::string> file_url_to_path(std::string_view url) {
  auto parsed = Url::parse(url);
  if (!parsed || parsed->scheme() != "file" || parsed->has_opaque_path()) return std::nullopt;
  // The parser has already turned "localhost" into the empty host.
  if (parsed->host() && !parsed->host()->empty()) return std::nullopt;
  std::string path = percent_decode(parsed->path());
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::vector<std::string> opened_paths(const std::vector<std::string>& urls) {
  std::vector<std::string> paths;
  for (const auto& url : urls) {
    // Decoding lossily and re-encoding gives valid UTF-8 text, which saving to opened.json
    // requires.
    if (auto path = file_url_to_path(url)) paths.push_back(encode_utf8(decode_utf8_lossy(*path)));
  }
  return paths;
}

void take_in_opened(const fw::AppHandle& app, const std::vector<std::string>& urls) {
  const auto paths = opened_paths(urls);
  // When no URL yields a path, the list is left as it is and no event is sent.
  if (paths.empty()) return;
  // The event carries the number of paths offered, duplicates of items already in the list
  // included.
  add_opened_items(paths);
  (void)fw::emit(app, kOpenedEvent, paths.size());
}

void on_run_event(const fw::AppHandle& app, fw::RunEvent& event) {
  // Any other kind of event is ignored.
  if (auto* request = std::get_if<fw::ExitRequested>(&event)) {
    exit_requested(app, *request);
  } else if (std::holds_alternative<fw::Exit>(event)) {
    final_exit(app, kInstallWaitLimit, kInstallWaitInterval);
  } else if (auto* opened = std::get_if<fw::Opened>(&event)) {
    take_in_opened(app, opened->urls);
  }
}

}  // namespace vemo::shell
