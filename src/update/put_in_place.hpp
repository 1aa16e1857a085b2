#pragma once
// Puts a taken pending update in place: probes the bundle's folder, waits for any other copy of
// the app that holds the update folder, reads and vets the archive, swaps the bundles, and
// records the outcome in the update folder. Called only by the install routine, with the install
// lock held; never fails upward.

#include <chrono>

#include "framework/app_handle.hpp"
#include "update/install_state.hpp"

namespace vemo::update {

// How long an install waits for another copy of the app that holds the update folder, and how
// often it looks. Past the limit nothing is put in place and the download stays for that copy.
struct FolderWait {
  std::chrono::milliseconds limit{60'000};
  std::chrono::milliseconds interval{100};
};

void put_in_place(const fw::AppHandle& app, PendingUpdate pending, FolderWait wait = {});

// Set by put_in_place when the bundle's folder refuses writing with a permission error.
void mark_install_needs_admin();

}  // namespace vemo::update
