#pragma once
// The reading server once it runs: the child handle the application owns, the exit watcher and
// the orderly stop. Whichever of the watcher and a stop takes the handle out first decides, so a
// stop the application asked for is never reported as a failure.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "framework/app_handle.hpp"
#include "runtime/process.hpp"

namespace vemo::shell {

// The application's managed state: the running server's child behind one mutex, registered once
// after a successful start. Empty once the watcher or a stop has taken it; nothing puts it back.
class ReaderServer {
 public:
  explicit ReaderServer(rt::Child child) : child_(std::move(child)) {}

  // Runs `body` with the child slot while holding the mutex, and gives back what it returns; the
  // slot is reachable no other way.
  template <class Body>
  decltype(auto) with_child(Body&& body) {
    std::lock_guard lock(mutex_);
    return std::forward<Body>(body)(child_);
  }

 private:
  std::mutex mutex_;
  std::optional<rt::Child> child_;
};

// "exit code {}", "signal {}" or "no exit code".
std::string exit_description(const rt::ExitStatus& status);

// The body of the exit-watcher thread: looks every 2 seconds; when the server has exited by
// itself, stores a ServerStopped report and starts sending it. Never restarts the server.
void watch_server_exit(const fw::AppHandle& app);

// Takes the server out of the managed state and terminates it, blocking meanwhile (up to about
// 15 seconds). Does nothing when no server was registered or it is already gone.
void stop_reader_server(const fw::AppHandle& app);

// The two above without the application, for any holder of the state.
// Looks every `interval` until the server is gone; the report message when it exited by itself,
// nothing when the watch ended silently (state missing or emptied by a stop, status unknowable).
std::optional<std::string> wait_for_server_exit(
    const std::function<std::shared_ptr<ReaderServer>()>& find_state,
    std::chrono::steady_clock::duration interval);
void stop_server(const std::shared_ptr<ReaderServer>& state);

}  // namespace vemo::shell
