#pragma once
// The end of a start-up that cannot go on: a StartFailed report, up to 3 seconds for the sender,
// a dialog with the title and the detail on the main thread, a stop of the reading server and
// exit status 1.

#include <chrono>
#include <functional>
#include <string>

#include "framework/app_handle.hpp"

namespace vemo::report {

inline constexpr int kFailedStartExitStatus = 1;
inline constexpr std::chrono::seconds kFailedStartFlush{3};

// The reading server's stop, handed down by the application shell, which owns the server.
using StopReaderServer = std::function<void(const fw::AppHandle&)>;

// Called on the launch thread. Returns once the dialog has been handed to the main thread; when
// the main thread cannot be reached, writes "{title}: {detail}\n" to standard error and ends the
// process with status 1 instead.
void fail_start(const fw::AppHandle& app, const std::string& title, const std::string& detail,
                StopReaderServer stop_server);

// On the main thread: shows the dialog until it is dismissed, stops the reading server and ends
// the process with status 1, without any of the normal exit steps.
[[noreturn]] void show_fatal_dialog(const fw::AppHandle& app, const std::string& title,
                                    const std::string& detail, const StopReaderServer& stop_server);

}  // namespace vemo::report
