#pragma once
// Puts a taken pending update in place: probes the bundle's folder, reads and vets the archive,
// swaps the bundles, and records the outcome in the update folder. Called only by the install
// routine, with the install lock held; never fails upward.

#include "framework/app_handle.hpp"
#include "update/install_state.hpp"

namespace vemo::update {

void put_in_place(const fw::AppHandle& app, PendingUpdate pending);

// Set by put_in_place when the bundle's folder refuses writing with a permission error.
void mark_install_needs_admin();

}  // namespace vemo::update
