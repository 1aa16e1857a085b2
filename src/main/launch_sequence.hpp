#pragma once
// The body of the launch thread: everything slow that brings the reader page up after the window
// shows its opening splash.

#include "framework/app_handle.hpp"
#include "framework/window.hpp"
#include "main/page_origin_lock.hpp"

namespace vemo::shell {

// Runs on its own detached thread, started once by the set-up hook with the reader window.
void launch_sequence(fw::AppHandle app, fw::Window window, PageOriginLock origin_lock);

}  // namespace vemo::shell
