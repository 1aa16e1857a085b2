#pragma once
// The page's two update commands; both answer with the update status as JSON, its members in
// the status's field order.

#include <nlohmann/json.hpp>

#include "framework/app_handle.hpp"
#include "runtime/runtime.hpp"

namespace vemo::update {

// The status with `current` set to the running version; "unconfigured" without an updater.
// Runs where the call is delivered, taking only the status's own lock.
nlohmann::ordered_json update_state_command(const fw::AppHandle& app);

// One update run, with or without the download, then the status as above. The handle is taken
// by value: the task outlives the caller's frame.
rt::Task<nlohmann::ordered_json> update_now_command(fw::AppHandle app, bool download);

}  // namespace vemo::update
