#pragma once
// update.log in the application's log folder: one "[seconds] message" line per update event,
// control characters of the message written as \xNN.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "framework/app_handle.hpp"

namespace vemo::update {

// Appends the line; creates the log folder when missing. Never reports a failure.
void log_update(const fw::AppHandle& app, std::string_view message);

// The same into a given folder at a given time (seconds since the epoch).
void append_update_line(const std::filesystem::path& log_folder, std::uint64_t seconds,
                        std::string_view message);

}  // namespace vemo::update
