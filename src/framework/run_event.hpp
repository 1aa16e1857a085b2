#pragma once
// The events the event loop reports to the application's run-event handler, on the main thread.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vemo::fw {

// The exit code of the framework's own restart. An exit request carrying it is never held back.
inline constexpr std::int32_t kRestartExitCode = std::numeric_limits<std::int32_t>::max();

// The loop is running and the set-up hook has returned successfully.
struct Ready {};

// Items opened with the application: the file arguments of this launch, or the open request of a
// later launch that handed them to this one. URLs as the system gives them ("file:///...").
struct Opened {
  std::vector<std::string> urls;
};

// Asked whether the application may exit: after `AppHandle::exit`, after `AppHandle::restart`
// (code kRestartExitCode) or when the last window has closed (no code).
class ExitRequested {
 public:
  explicit ExitRequested(std::optional<std::int32_t> code) : code_(code) {}
  std::optional<std::int32_t> code() const { return code_; }
  // Keeps the loop running. Ignored for the restart code.
  void prevent_exit() { prevented_ = true; }
  bool exit_prevented() const { return prevented_ && code_ != kRestartExitCode; }

 private:
  std::optional<std::int32_t> code_;
  bool prevented_ = false;
};

// The loop is ending; this cannot be held back. After the handler returns the process ends with
// the code (0 when none), or starts again when it is the restart code.
struct Exit {
  std::optional<std::int32_t> code;
};

using RunEvent = std::variant<Ready, Opened, ExitRequested, Exit>;

}  // namespace vemo::fw
