/*
 * Builds the "window" and "webview" command families, each a map from command name to a body that
 * answers with JSON. Most commands are queries made by query(): they find the target window from
 * an optional "label" argument, defaulting to the calling window, fail when it is not open, and
 * turn what they read into JSON. The rest ask the backend about monitors or the cursor, list the
 * app's windows, or act on the target window. Sizes become {"width","height"}, positions
 * {"x","y"}, and a monitor an object or null.
 */
#include <cmath>
#include <limits>

#include "base/text.hpp"
#include "framework/internal/app_core.hpp"
#include "framework/internal/core_families.hpp"
#include "framework/internal/family.hpp"

namespace vemo::fw::detail {

namespace {

nlohmann::json size_json(PhysicalSize size) {
  return {{"width", size.width}, {"height", size.height}};
}
nlohmann::json position_json(PhysicalPosition position) {
  return {{"x", position.x}, {"y", position.y}};
}
nlohmann::json monitor_json(const std::optional<MonitorInfo>& monitor) {
  // A window or backend with no monitor to report answers JSON null instead of failing.
  if (!monitor) return nullptr;
  return {{"name", monitor->name},
          {"size", size_json(monitor->size)},
          {"position", position_json(monitor->position)},
          {"scaleFactor", monitor->scale_factor}};
}

// The window a query names with its optional `label`, else the caller's own.
Result<std::shared_ptr<WindowCore>> target_window(const Invocation& call) {
  // A missing label is not an error and yields an empty optional; a label of the wrong type fails
  // here.
  auto label = read_arg<std::optional<std::string>>(call, "label");
  if (!label) return fail(label.error());
  const std::string wanted = label->value_or(call.window.label());
  auto window = call.app.core().find_window(wanted);
  // A window that is still registered but closed is refused the same way as an unknown label.
  if (!window || window->closed()) return fail(subst("the window {} is not open", wanted));
  return window;
}

// A query of the target window, answered with what `read` makes of it.
template <class F>
CommandBody query(F read) {
  // The target is looked up anew on each call, so a window that closed since registration is
  // caught.
  return [read](Invocation& call) -> Result<nlohmann::json> {
    auto window = target_window(call);
    if (!window) return fail(window.error());
    return nlohmann::json(read(**window));
  };
}

// A point of the screen in physical pixels: the pixel holding it, so only numbers within the
// coordinates' range are taken.
Result<std::int64_t> read_coordinate(const Invocation& call, std::string_view key) {
  auto value = read_arg<double>(call, key);
  if (!value) return fail(value.error());
  using Limits = std::numeric_limits<std::int32_t>;
  // Flooring picks the pixel holding the point: 10.7 becomes 10 and -0.5 becomes -1.
  const double pixel = std::floor(*value);
  // NaN and infinities fail isfinite; the range is checked on the floored value, so 2147483647.9
  // floors to 2147483647 and is accepted.
  if (!std::isfinite(pixel) || pixel < Limits::min() || pixel > Limits::max())
    return fail(subst("invalid args `{}` for command `{}`: expected a number from {} to {}", key,
                      call.command, Limits::min(), Limits::max()));
  return static_cast<std::int64_t>(pixel);
}

Result<nlohmann::json> monitor_from_point(Invocation& call) {
  const auto x = read_coordinate(call, "x");
  if (!x) return fail(x.error());
  const auto y = read_coordinate(call, "y");
  if (!y) return fail(y.error());
  // The first monitor containing the point is answered; when none does, the answer is null rather
  // than an error.
  for (const auto& monitor : call.app.core().backend().monitors())
    if (monitor.contains(*x, *y)) return monitor_json(monitor);
  return nullptr;
}

}  // namespace

std::shared_ptr<Plugin> window_family() {
  // std::less<> lets the map be searched with a string_view without building a string.
  std::map<std::string, CommandBody, std::less<>> commands{
      {"inner_size", query([](WindowCore& w) { return size_json(w.inner_size()); })},
      {"outer_size", query([](WindowCore& w) { return size_json(w.outer_size()); })},
      {"inner_position", query([](WindowCore& w) { return position_json(w.inner_position()); })},
      {"outer_position", query([](WindowCore& w) { return position_json(w.outer_position()); })},
      {"scale_factor", query([](WindowCore& w) { return w.scale_factor(); })},
      {"title", query([](WindowCore& w) { return w.title(); })},
      {"theme", query([](WindowCore& w) { return w.theme(); })},
      {"is_visible", query([](WindowCore& w) { return w.is_visible(); })},
      {"is_maximized", query([](WindowCore& w) { return w.is_maximized(); })},
      {"is_minimized", query([](WindowCore& w) { return w.is_minimized(); })},
      {"is_fullscreen", query([](WindowCore& w) { return w.is_fullscreen(); })},
      {"is_decorated", query([](WindowCore& w) { return w.is_decorated(); })},
      {"is_focused", query([](WindowCore& w) { return w.is_focused(); })},
      {"is_resizable", query([](WindowCore& w) { return w.is_resizable(); })},
      {"is_maximizable", query([](WindowCore& w) { return w.is_resizable(); })},
      {"is_minimizable", query([](WindowCore&) { return true; })},
      {"is_closable", query([](WindowCore& w) { return w.is_closable(); })},
      {"is_enabled", query([](WindowCore& w) { return w.is_enabled(); })},
      {"is_always_on_top", query([](WindowCore& w) { return w.is_always_on_top(); })},
      {"current_monitor", query([](WindowCore& w) { return monitor_json(w.current_monitor()); })},
      {"primary_monitor",
       [](Invocation& call) -> Result<nlohmann::json> {
         // Answers null when the backend reports no primary monitor.
         return monitor_json(call.app.core().backend().primary_monitor());
       }},
      {"available_monitors",
       [](Invocation& call) -> Result<nlohmann::json> {
         nlohmann::json all = nlohmann::json::array();
         for (const auto& monitor : call.app.core().backend().monitors())
           all.push_back(monitor_json(monitor));
         return all;
       }},
      {"monitor_from_point", monitor_from_point},
      {"cursor_position",
       [](Invocation& call) -> Result<nlohmann::json> {
         auto position = call.app.core().backend().cursor_position();
         // The backend may not know the cursor position; that is reported as a failure, not as
         // null.
         if (!position) return fail("the cursor position is not known");
         return position_json(*position);
       }},
      {"get_all_windows",
       [](Invocation& call) -> Result<nlohmann::json> {
         nlohmann::json labels = nlohmann::json::array();
         // Answers the labels of all windows the app core lists, in its order.
         for (const auto& window : call.app.core().all_windows())
           labels.push_back(window->label());
         return labels;
       }},
      {"internal_toggle_maximize",
       [](Invocation& call) -> Result<nlohmann::json> {
         auto window = target_window(call);
         if (!window) return fail(window.error());
         // Only a resizable window is toggled; a non-resizable one is left unchanged, and both
         // answer null.
         if ((*window)->is_resizable()) (*window)->set_maximized(!(*window)->is_maximized());
         return nullptr;
       }},
      {"start_dragging",
       [](Invocation& call) -> Result<nlohmann::json> {
         auto window = target_window(call);
         if (!window) return fail(window.error());
         // A refusal from the backend to start the drag becomes the command's failure.
         if (auto started = (*window)->start_dragging(); !started) return fail(started.error());
         return nullptr;
       }},
  };
  return std::make_shared<Family>("window", std::move(commands));
}

std::shared_ptr<Plugin> webview_family() {
  std::map<std::string, CommandBody, std::less<>> commands{
      {"get_all_webviews",
       [](Invocation& call) -> Result<nlohmann::json> {
         nlohmann::json all = nlohmann::json::array();
         for (const auto& window : call.app.core().all_windows())
           all.push_back({{"label", window->label()}, {"windowLabel", window->label()}});
         return all;
       }},
      {"webview_position",
       query([](WindowCore& w) { return position_json(w.webview_position()); })},
      {"webview_size", query([](WindowCore& w) { return size_json(w.webview_size()); })},
  };
  return std::make_shared<Family>("webview", std::move(commands));
}

}  // namespace vemo::fw::detail
