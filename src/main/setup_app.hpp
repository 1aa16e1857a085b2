#pragma once
// The set-up hook: runs once on the main thread when the event loop is ready.

#include "base/result.hpp"
#include "framework/app_handle.hpp"
#include "main/page_origin_lock.hpp"

namespace vemo::shell {

// Takes back the items a previous run handed over, opens the reader window and starts the
// launch thread. The only error is the framework's refusal to open the window; a launch thread
// that cannot start panics with "failed to spawn thread".
Result<void> setup_app(const PageOriginLock& origin_lock, const fw::AppHandle& app);

}  // namespace vemo::shell
