#pragma once
// The once-per-process install routine and the state that orders it against quitting. Whoever
// calls first stops the reading server and, when asked, puts the pending update in place; every
// later caller returns false at once. Lock order: the install lock before the pending slot's
// mutex and before the reading server's.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "framework/app_handle.hpp"
#include "update/release.hpp"

namespace vemo::update {

// The release waiting to be put in place and its stored archive (update.bin).
struct PendingUpdate {
  Release release;
  std::filesystem::path archive;
};

// The pending-install slot: filled by a verified download or by the launch hand-over, taken once
// by the install routine.
void put_pending_install(PendingUpdate pending);
std::optional<PendingUpdate> take_pending_install();

enum class InstallState : std::uint8_t { idle = 0, running = 1, done = 2 };

// Readers outside the lock (the run-event handler) see these; only the routine writes them.
InstallState install_state();
bool install_needs_admin();

// The install lock; it guards no data, only whole runs of install_kept_update.
std::mutex& install_lock();

// The reading server's stop, handed down by the application shell, which owns the server.
using StopReaderServer = std::function<void(const fw::AppHandle&)>;

// Takes the install lock, waiting as long as it takes, and runs install_kept_update under it.
bool install_with_lock(const fw::AppHandle& app, bool install, const StopReaderServer& stop_server);

// With the install lock held: true only for the caller that moved the state from idle to running.
bool install_kept_update(const fw::AppHandle& app, bool install,
                         const StopReaderServer& stop_server);

}  // namespace vemo::update
