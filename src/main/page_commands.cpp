#include "main/page_commands.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include "base/panic.hpp"
#include "framework/dialog.hpp"
#include "main/books_panel.hpp"
#include "main/local_network_probe.hpp"
#include "main/opened_list.hpp"
#include "main/reader_server.hpp"
#include "main/sharing_proof.hpp"
#include "main/shell_proof_key.hpp"
#include "runtime/runtime.hpp"
#include "update/install_state.hpp"
#include "update/update_commands.hpp"
#include "update/update_log.hpp"

namespace vemo::shell {

namespace {

using nlohmann::json;

using CommandBody = rt::Task<void> (*)(fw::Invocation&);

rt::Task<void> run_call(std::shared_ptr<fw::Invocation> call, CommandBody body) {
  co_await body(*call);
}

// A task owns the whole call: it reads its own arguments and answers when it ends.
void run_as_task(fw::Invocation& call, CommandBody body) {
  (void)rt::spawn(run_call(std::make_shared<fw::Invocation>(std::move(call)), body));
}

rt::Task<void> update_now(fw::Invocation& call) {
  auto download = fw::read_arg<bool>(call, "download");
  if (!download) {
    std::move(call.responder).reject(download.error());
    co_return;
  }
  std::move(call.responder)
      .resolve_ordered(co_await update::update_now_command(call.app, *download));
}

// Off the main thread this waits until the process is replaced; the call gets no answer.
void restart_with_opened_items(const fw::AppHandle& app) {
  save_opened_list(app);
  app.restart();
}

// Closures handed to run_blocking capture by reference only: GCC 12 destroys a closure made as a
// temporary inside a co_await expression twice, which over-releases a handle captured by value.
rt::Task<void> restart_app(fw::Invocation& call) {
  const fw::AppHandle app = call.app;
  update::log_update(app, kRestartLogLine);
  const bool first = co_await rt::run_blocking([&app] {
    try {
      return update::install_with_lock(app, true, stop_reader_server);
    } catch (...) {
      // A failed install step counts as not being the first: no restart.
      report_escaped_exception(std::current_exception());
      return false;
    }
  });
  if (!first) {
    std::move(call.responder).resolve(nullptr);
    co_return;
  }
  restart_with_opened_items(app);
}

rt::Task<void> sharing_proof_task(fw::Invocation& call) {
  const fw::AppHandle app = call.app;
  // The dialog waits for the user on the blocking pool, not on a worker of the run time.
  auto answer = co_await rt::run_blocking([&call, &app] {
    return sharing_proof(
        call, ShellProofKey::text(),
        [app](const fw::MessageDialog& dialog) { return fw::show_message(app, dialog); },
        unix_seconds_now);
  });
  std::move(call.responder).answer(std::move(answer));
}

rt::Task<void> choose_folders(fw::Invocation& call) {
  const fw::AppHandle app = call.app;
  auto chosen = co_await rt::run_blocking([&app] {
    fw::FileDialog dialog;
    dialog.pick = fw::FileDialog::Pick::folders;
    dialog.multiple = true;
    return fw::pick_paths(app, dialog);
  });
  std::move(call.responder).resolve(chosen ? path_texts(*chosen) : std::vector<std::string>());
}

rt::Task<void> books_or_folders(fw::Invocation& call) {
  std::move(call.responder).resolve(co_await choose_books_or_folders(call.app));
}

}  // namespace

bool handle_page_command(fw::Invocation& call, const CommandPorts& ports) {
  const std::string_view name = call.command;
  if (name == "update_now") {
    run_as_task(call, update_now);
  } else if (name == "restart_app") {
    run_as_task(call, restart_app);
  } else if (name == "take_opened") {
    std::move(call.responder).resolve(take_opened());
  } else if (name == "update_state") {
    std::move(call.responder).resolve_ordered(update::update_state_command(call.app));
  } else if (name == "open_external") {
    auto url = fw::read_arg<std::string>(call, "url");
    if (!url) return std::move(call.responder).reject(url.error()), true;
    auto opened = open_external(*url, ports.open_external);
    if (!opened) return std::move(call.responder).reject(opened.error()), true;
    std::move(call.responder).resolve(nullptr);
  } else if (name == "sharing_proof") {
    run_as_task(call, sharing_proof_task);
  } else if (name == "choose_folders") {
    run_as_task(call, choose_folders);
  } else if (name == "ask_local_network") {
    (ports.ask_local_network ? ports.ask_local_network : ask_local_network)();
    std::move(call.responder).resolve(nullptr);
  } else if (name == "choose_books_or_folders") {
    run_as_task(call, books_or_folders);
  } else {
    return false;
  }
  return true;
}

bool invoke_handler(fw::Invocation& call) {
  static const CommandPorts kPorts;
  return handle_page_command(call, kPorts);
}

}  // namespace vemo::shell
