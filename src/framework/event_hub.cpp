/*
 * Keeps two registries behind one mutex: application listeners, each a name with a callback, and
 * page listeners, each holding a window label, name, handler and page generation. Both take their
 * ids from the one counter next_, so an id never repeats across the two maps. Callers register,
 * remove and look up listeners; the hub runs application callbacks but only hands page listeners
 * back as copies.
 */
#include "framework/internal/event_hub.hpp"

namespace vemo::fw::detail {

EventId EventHub::listen_app(std::string event, EventListener listener) {
  std::lock_guard lock(mutex_);
  const EventId id = next_++;
  app_.emplace(id, std::make_pair(std::move(event), std::move(listener)));
  return id;
}

void EventHub::unlisten_app(EventId id) {
  std::lock_guard lock(mutex_);
  app_.erase(id);
}

void EventHub::emit_app(const Event& event) const {
  // Matching callbacks are copied while the lock is held and run after it is released, so a
  // listener that calls listen or unlisten does not run under the lock. A listener removed
  // mid-emit still gets the current event.
  std::vector<EventListener> listeners;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : app_)
      if (entry.first == event.name) listeners.push_back(entry.second);
  }
  for (const auto& listener : listeners)
    listener(event);
}

EventId EventHub::listen_page(std::string window_label, std::string event, nlohmann::json handler,
                              std::uint64_t page_generation) {
  std::lock_guard lock(mutex_);
  const EventId id = next_++;
  pages_.emplace(id, PageListener{std::move(window_label), std::move(event), std::move(handler),
                                  page_generation});
  return id;
}

bool EventHub::unlisten_page(const std::string& window_label, const std::string& event,
                             EventId id) {
  std::lock_guard lock(mutex_);
  auto it = pages_.find(id);
  // Removal needs the id, the window label and the event name to all match, so a page cannot
  // remove another window's listener by guessing its id.
  if (it == pages_.end() || it->second.window_label != window_label || it->second.event != event)
    return false;
  pages_.erase(it);
  return true;
}

// Drops every page listener of the window, whatever its event name or page generation.
void EventHub::forget_pages(const std::string& window_label) {
  std::lock_guard lock(mutex_);
  std::erase_if(pages_,
                [&](const auto& entry) { return entry.second.window_label == window_label; });
}

std::vector<PageListener> EventHub::page_listeners(
    const std::string& event, const std::optional<std::string>& window_label) const {
  std::lock_guard lock(mutex_);
  std::vector<PageListener> found;
  for (const auto& [id, listener] : pages_) {
    if (listener.event != event) continue;
    // With no window label, listeners of every window match.
    if (window_label && listener.window_label != *window_label) continue;
    found.push_back(listener);
  }
  return found;
}

}  // namespace vemo::fw::detail
