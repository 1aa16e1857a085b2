/*
 * Watches and stops the server's child through ReaderServer::with_child, so the watcher and an
 * orderly stop race for one slot under one mutex, and only the one that empties it acts. A
 * self-exit becomes a pending report that is then sent on the async run time.
 */
#include "main/reader_server.hpp"

#include <thread>
#include <utility>

#include "base/text.hpp"
#include "main/terminate_server.hpp"
#include "report/pending_reports.hpp"
#include "report/send_reports.hpp"
#include "runtime/runtime.hpp"

namespace vemo::shell {

namespace {

constexpr auto kLookInterval = std::chrono::seconds(2);

}  // namespace

std::string exit_description(const rt::ExitStatus& status) {
  // The code wins when present: code 1 gives "exit code 1", and only signal 15 gives "signal 15".
  if (status.code) return subst("exit code {}", *status.code);
  if (status.signal) return subst("signal {}", *status.signal);
  return "no exit code";
}

std::optional<std::string> wait_for_server_exit(
    const std::function<std::shared_ptr<ReaderServer>()>& find_state,
    std::chrono::steady_clock::duration interval) {
  // running keeps the loop going, exited carries a status, and ended covers every silent end.
  enum class Look { running, exited, ended };
  for (;;) {
    // Sleeps before each look, so a server that exits at once is noticed only after one interval.
    std::this_thread::sleep_for(interval);
    const auto state = find_state();
    if (!state) return std::nullopt;
    rt::ExitStatus status;
    const Look look = state->with_child([&](std::optional<rt::Child>& slot) {
      if (!slot) return Look::ended;  // an orderly stop took it
      auto exited = slot->try_wait();
      // When try_wait itself fails, the status cannot be known and the watch ends without a
      // report.
      if (!exited) return Look::ended;
      if (!*exited) return Look::running;
      status = **exited;
      // Emptying the slot under the lock means a later stop_server finds nothing to terminate.
      slot.reset();
      return Look::exited;
    });
    if (look == Look::ended) return std::nullopt;
    if (look == Look::exited) {
      return subst("the reading server stopped by itself ({})", exit_description(status));
    }
  }
}

void watch_server_exit(const fw::AppHandle& app) {
  auto message = wait_for_server_exit([&] { return app.try_state<ReaderServer>(); }, kLookInterval);
  if (!message) return;
  report::save_pending_report(report::ReportKind::ServerStopped, *message);
  rt::spawn(report::send_pending_reports());
}

void stop_server(const std::shared_ptr<ReaderServer>& state) {
  if (!state) return;
  // Terminated under the lock: a watcher that looks meanwhile waits, then finds nothing.
  state->with_child([](std::optional<rt::Child>& slot) {
    auto child = std::exchange(slot, std::nullopt);
    // The slot is already empty, so the watcher's next look ends silently instead of reporting
    // this termination as a self-exit.
    if (child) terminate_server(*child);
  });
}

void stop_reader_server(const fw::AppHandle& app) {
  stop_server(app.try_state<ReaderServer>());
}

}  // namespace vemo::shell
