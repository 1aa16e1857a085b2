#pragma once
// The report panic hook: every panic stores a Panic report, then runs the hook that was in place
// before, so the usual message is still printed and the thread unwinds as before.

#include <string>

#include "base/panic.hpp"

namespace vemo::report {

// "{file name}:{line}: {message}", the file name being the path after its last "/" or "\"; the
// message is left out when it is not the panic's own text.
std::string panic_report_message(const PanicInfo& info);

// Stores the report (when reporting is on and there is room), then calls `previous` in every
// case.
void report_panic(const PanicInfo& info, const PanicHook& previous);

// Installs report_panic in front of the current hook.
void install_report_panic_hook();

}  // namespace vemo::report
