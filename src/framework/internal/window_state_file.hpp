#pragma once
// The window-state plug-in's file: one JSON object, window label -> saved geometry and flags.
// Sizes and positions in physical pixels.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "base/result.hpp"
#include "framework/internal/window_core.hpp"

namespace vemo::fw::detail {

struct WindowState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  bool operator==(const WindowState&) const = default;
};

using WindowStates = std::map<std::string, WindowState>;

// A larger state file is read as none; a real one holds a few hundred bytes per window.
inline constexpr std::size_t kWindowStateFileByteLimit = 1 << 20;

// A missing or unreadable file (a link, not a regular file, above the limit, not JSON), and
// entries that are not objects, give nothing; a field that is missing or of another type keeps
// its default.
WindowStates read_window_states(const std::filesystem::path& file);
// Creates the folder, then writes the file atomically.
Result<void> write_window_states(const std::filesystem::path& file, const WindowStates& states);

// What the flags select of the window now, with its normal geometry as size and position; what
// is not selected, or not known, is kept from `previous`.
WindowState capture_window_state(WindowCore& window, std::uint32_t flags,
                                 const WindowState& previous);
// Puts the selected parts back. A saved position is used only when it lies on one of
// `monitors` (or when no monitor is known).
void apply_window_state(WindowCore& window, const WindowState& state, std::uint32_t flags,
                        const std::vector<MonitorInfo>& monitors);

}  // namespace vemo::fw::detail
