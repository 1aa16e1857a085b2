#pragma once
// Who listens to which event: the application's own listeners, and the page handlers registered
// through the "event" family (per window; forgotten when the window's page changes).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "framework/events.hpp"

namespace vemo::fw::detail {

struct PageListener {
  std::string window_label;
  std::string event;
  nlohmann::json handler;             // the page's own id for its handler
  std::uint64_t page_generation = 0;  // of the page that registered it
};

class EventHub {
 public:
  EventId listen_app(std::string event, EventListener listener);
  void unlisten_app(EventId id);
  // Calls the application's listeners of the event on this thread, outside the lock.
  void emit_app(const Event& event) const;

  EventId listen_page(std::string window_label, std::string event, nlohmann::json handler,
                      std::uint64_t page_generation);
  // False when no such registration exists for that window and event.
  bool unlisten_page(const std::string& window_label, const std::string& event, EventId id);
  void forget_pages(const std::string& window_label);
  // The page listeners of the event, in any window or in the one given.
  std::vector<PageListener> page_listeners(const std::string& event,
                                           const std::optional<std::string>& window_label) const;

 private:
  mutable std::mutex mutex_;
  EventId next_ = 1;
  std::map<EventId, std::pair<std::string, EventListener>> app_;
  std::map<EventId, PageListener> pages_;
};

}  // namespace vemo::fw::detail
