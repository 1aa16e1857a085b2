#pragma once
// The first step of the launch thread: a download kept by an earlier run that is newer than this
// build, and that the release address still names, is put in place before the reading server
// starts, and the application restarts. Returns only when the launch is to go on. Before all
// that it clears the unpacking folders that killed installs left in the temporary folder.

#include <functional>

#include "framework/app_handle.hpp"
#include "update/install_state.hpp"

namespace vemo::update {

// The steps the application shell above hands down: its reading server's stop, and the save of
// its opened items just before the restart.
struct HandOverSteps {
  StopReaderServer stop_reader_server;
  std::function<void(const fw::AppHandle&)> save_opened_list;
};

void hand_over_kept_update(const fw::AppHandle& app, const HandOverSteps& shell);

}  // namespace vemo::update
