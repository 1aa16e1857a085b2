/*
 * Public event API. It checks names, then fans an event out to the page listeners found in the hub
 * and, for emit only, to application listeners. Page delivery builds one script per listener with
 * event_script and evaluates it in that listener's window at the page generation recorded when it
 * listened.
 */
#include "framework/events.hpp"

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "framework/internal/app_core.hpp"
#include "framework/internal/bridge_scripts.hpp"

namespace vemo::fw {

namespace {

void send_to_pages(detail::AppCore& app, const std::string& name, const nlohmann::json& payload,
                   const std::optional<std::string>& window_label) {
  // One script per matching listener: a window with two listeners for the name runs two scripts.
  for (const auto& listener : app.events().page_listeners(name, window_label)) {
    app.eval_in_page(app.find_window(listener.window_label), listener.page_generation,
                     detail::event_script(listener.handler, name, payload));
  }
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = is_ascii_alphanumeric(c) || c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<void> emit(const AppHandle& app, std::string_view name, const nlohmann::json& payload) {
  if (!is_valid_event_name(name)) return fail(subst("invalid event name {}", name));
  const std::string event(name);
  // Pages are handed the event before any application listener runs.
  send_to_pages(app.core(), event, payload, std::nullopt);
  app.core().events().emit_app(Event{event, payload});
  return {};
}

Result<void> emit_to(const AppHandle& app, std::string_view window_label, std::string_view name,
                     const nlohmann::json& payload) {
  if (!is_valid_event_name(name)) return fail(subst("invalid event name {}", name));
  send_to_pages(app.core(), std::string(name), payload, std::string(window_label));
  return {};
}

EventId listen(const AppHandle& app, std::string_view name, EventListener listener) {
  return app.core().events().listen_app(std::string(name), std::move(listener));
}

void unlisten(const AppHandle& app, EventId id) {
  app.core().events().unlisten_app(id);
}

}  // namespace vemo::fw
