#pragma once
// The application's main function.

#include "framework/app_builder.hpp"

namespace vemo::shell {

// Raises the limit of open files, builds the context, registers the plug-ins and hooks and builds
// the application, not yet running. Called once, on the main thread; panics when the application
// cannot be built.
fw::Application build_app();

// Builds the application and hands the main thread to the event loop with the shell's run-event
// handler. Never returns.
[[noreturn]] void app_main();

}  // namespace vemo::shell
