#pragma once
// The first step of the launch thread: a download kept by an earlier run that is newer than this
// build, and that the release address still names, is put in place before the reading server
// starts, and the application restarts. Returns only when the launch is to go on. Before all
// that it clears the unpacking folders that killed installs left in the temporary folder.

#include "framework/app_handle.hpp"

namespace vemo::update {

void hand_over_kept_update(const fw::AppHandle& app);

}  // namespace vemo::update
