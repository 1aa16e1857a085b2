#pragma once
// The application's main function.

namespace vemo::shell {

// Builds the context, registers the plug-ins and hooks, builds the application and hands the
// main thread to the event loop. Called once, on the main thread; never returns.
[[noreturn]] void app_main();

}  // namespace vemo::shell
