#pragma once
// Start-up milestones for bench/run-floor-compare: with VEMO_TIMING_MARKS set, each is a line
// "vemo-mark <name> <CLOCK_MONOTONIC microseconds> [address without its query and fragment]" on
// standard error. Otherwise nothing.

namespace vemo::fw::detail {

void timing_mark(const char* name, const char* address = nullptr);

}  // namespace vemo::fw::detail
