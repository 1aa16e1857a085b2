#pragma once
// At set-up: settle what an earlier update attempt left in the update folder, unless another copy
// of the app holds the update folder right then. A kept download that is no longer newer is
// discarded; a failed install's record is read once, removed, and shown in the update status
// when it names a newer version.

#include "framework/app_handle.hpp"

namespace vemo::update {

void take_update_leftovers(const fw::AppHandle& app);

}  // namespace vemo::update
