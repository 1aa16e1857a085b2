/*
 * Holds the process-wide install state and the one pending-update slot. The state moves only from
 * idle to running to done and never back, so install_kept_update does its work for one caller per
 * process. The pending slot is a mutex-guarded optional: a put replaces any earlier entry, and a
 * take empties it.
 */
#include "update/install_state.hpp"

#include <utility>

#include "update/put_in_place.hpp"

namespace vemo::update {
namespace {

// Readable without the install lock, and only install_kept_update writes it.
std::atomic<InstallState> g_state{InstallState::idle};
// Once set it stays set; no shown code clears it.
std::atomic<bool> g_needs_admin{false};

struct PendingSlot {
  std::mutex mutex;
  std::optional<PendingUpdate> content;
};

PendingSlot& pending_slot() {
  // A function-local static is built on first use, with thread-safe initialisation.
  static PendingSlot slot;
  return slot;
}

}  // namespace

void put_pending_install(PendingUpdate pending) {
  auto& slot = pending_slot();
  std::lock_guard lock(slot.mutex);
  slot.content = std::move(pending);
}

std::optional<PendingUpdate> take_pending_install() {
  auto& slot = pending_slot();
  std::lock_guard lock(slot.mutex);
  // Leaves the slot empty, so a second take returns nothing.
  return std::exchange(slot.content, std::nullopt);
}

InstallState install_state() {
  return g_state.load();
}

bool install_needs_admin() {
  return g_needs_admin.load();
}

void mark_install_needs_admin() {
  g_needs_admin.exchange(true);
}

std::mutex& install_lock() {
  static std::mutex lock;
  return lock;
}

bool install_with_lock(const fw::AppHandle& app, bool install,
                       const StopReaderServer& stop_server) {
  // A second caller blocks here until the first run ends, then finds the state done and gets
  // false.
  std::lock_guard lock(install_lock());
  return install_kept_update(app, install, stop_server);
}

bool install_kept_update(const fw::AppHandle& app, bool install,
                         const StopReaderServer& stop_server) {
  auto expected = InstallState::idle;
  // Only one caller can win this compare-and-swap from idle.
  if (!g_state.compare_exchange_strong(expected, InstallState::running)) return false;

  // Every first caller stops the server, whatever it asked for.
  stop_server(app);
  if (install) {
    // Without install a pending update stays where it is, for the next launch.
    if (auto pending = take_pending_install()) put_in_place(app, std::move(*pending));
  }
  // Stored as done whatever put_in_place did, so no later caller retries.
  g_state.store(InstallState::done);
  return true;
}

}  // namespace vemo::update
