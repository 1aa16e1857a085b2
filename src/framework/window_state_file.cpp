/*
 * Reads and writes the saved window states as one JSON object whose keys are labels and whose
 * values hold the geometry fields. Reading never fails: a missing, oversized or malformed file, or
 * an entry that is not an object, leaves nothing or skips that entry, and each field is taken only
 * when its JSON kind matches. capture_window_state merges a window's current state into the
 * previous one as the flags allow; apply_window_state replays a saved state onto a window,
 * skipping positions no current monitor contains.
 */
#include "framework/internal/window_state_file.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/read_file.hpp"
#include "base/read_json.hpp"
#include "framework/window_state.hpp"

namespace vemo::fw::detail {

namespace {

template <class T>
void take(const nlohmann::json& entry, const char* key, T& field) {
  auto it = entry.find(key);
  if (it == entry.end()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) field = it->get<bool>();
  } else if constexpr (std::is_unsigned_v<T>) {
    if (it->is_number_unsigned()) field = it->get<T>();
  } else {
    if (it->is_number_integer()) field = it->get<T>();
  }
}

}  // namespace

WindowStates read_window_states(const std::filesystem::path& file) {
  const auto text = read_whole_file(file, kWindowStateFileByteLimit);
  if (!text) return {};
  const auto read = read_json(*text, {kWindowStateFileByteLimit});
  if (!read || !read->is_object()) return {};
  const nlohmann::json& json = *read;
  WindowStates states;
  for (const auto& [label, entry] : json.items()) {
    if (!entry.is_object()) continue;
    WindowState state;
    take(entry, "width", state.width);
    take(entry, "height", state.height);
    take(entry, "x", state.x);
    take(entry, "y", state.y);
    take(entry, "maximized", state.maximized);
    take(entry, "visible", state.visible);
    take(entry, "decorated", state.decorated);
    take(entry, "fullscreen", state.fullscreen);
    states.emplace(label, state);
  }
  return states;
}

Result<void> write_window_states(const std::filesystem::path& file, const WindowStates& states) {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [label, s] : states) {
    json[label] = {{"width", s.width},
                   {"height", s.height},
                   {"x", s.x},
                   {"y", s.y},
                   {"maximized", s.maximized},
                   {"visible", s.visible},
                   {"decorated", s.decorated},
                   {"fullscreen", s.fullscreen}};
  }
  std::error_code ec;
  // The data folder may not exist yet on the first save.
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail(ec.message());
  // The replace handler keeps a label with invalid UTF-8 from making the dump throw.
  return write_atomically(file, json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

WindowState capture_window_state(WindowCore& window, std::uint32_t flags,
                                 const WindowState& previous) {
  // Starts from the previous state, so a field whose flag is off keeps its saved value.
  WindowState state = previous;
  if (flags & kStateMaximized) state.maximized = window.is_maximized();
  if (flags & kStateFullscreen) state.fullscreen = window.is_fullscreen();
  if (flags & kStateDecorations) state.decorated = window.is_decorated();
  if (flags & kStateVisible) state.visible = window.is_visible();
  // A minimized window's geometry says nothing about where the user wants it.
  if (!window.is_minimized()) {
    if (flags & kStateSize) {
      const auto size = window.normal_inner_size();
      // A zero or unknown size is not saved, leaving the previous one.
      if (size && size->width > 0 && size->height > 0) {
        state.width = size->width;
        state.height = size->height;
      }
    }
    if (flags & kStatePosition) {
      if (const auto position = window.normal_outer_position()) {
        state.x = position->x;
        state.y = position->y;
      }
    }
  }
  return state;
}

void apply_window_state(WindowCore& window, const WindowState& state, std::uint32_t flags,
                        const std::vector<MonitorInfo>& monitors) {
  if (flags & kStateDecorations) window.set_decorations(state.decorated);
  if ((flags & kStateSize) && state.width > 0 && state.height > 0) {
    // Saved sizes are physical; dividing by the current scale gives logical ones: 1600 x 1200 at
    // scale 2 becomes 800 x 600. A non-positive scale is treated as 1.
    const double scale = window.scale_factor() > 0 ? window.scale_factor() : 1;
    window.set_inner_size(LogicalSize{state.width / scale, state.height / scale});
  }
  if (flags & kStatePosition) {
    // The saved top-left point must lie on some monitor; when the backend lists none, the position
    // is applied anyway.
    const bool on_screen =
        monitors.empty() || std::ranges::any_of(monitors, [&](const MonitorInfo& m) {
          return m.contains(state.x, state.y);
        });
    if (on_screen) window.set_outer_position(PhysicalPosition{state.x, state.y});
  }
  // Maximized, fullscreen and visible are only switched on, after size and position, so the normal
  // geometry is set before the window is maximized.
  if ((flags & kStateMaximized) && state.maximized) window.set_maximized(true);
  if ((flags & kStateFullscreen) && state.fullscreen) window.set_fullscreen(true);
  if ((flags & kStateVisible) && state.visible) window.set_visible(true);
}

}  // namespace vemo::fw::detail
