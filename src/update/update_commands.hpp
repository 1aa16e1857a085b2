#pragma once
// What the shell's page commands need of self-update. The shell dispatches update_state,
// update_now and restart_app; the answers and the update log belong here.

#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app_handle.hpp"
#include "runtime/runtime.hpp"

namespace vemo::update {

// The update status as the page sees it: an object with "state", "current", "version", "notes",
// "notes_ar", "received", "total", "step" and "error". Without an updater section it is a fresh
// "unconfigured" record with empty texts and zero counters, and the process-wide status is
// neither read nor changed. Never fails; runs where the call is delivered, taking only the
// status's own lock.
nlohmann::json update_state_command(const fw::AppHandle& app);

// Runs one update check (and, with download, the download) and answers the status afterwards,
// in the same form as update_state_command. Never fails.
rt::Task<nlohmann::json> update_now_command(fw::AppHandle app, bool download);

// Appends one "[{seconds}] {message}" line to update.log in the log folder, creating the folder;
// every failure is silent.
void log_update(const fw::AppHandle& app, std::string_view message);

}  // namespace vemo::update
