#pragma once
// Named events with a JSON payload, delivered to pages that listen (through the bridge's
// `window.__vemoIpc.listen`) and to the application's own listeners.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "framework/app_handle.hpp"

namespace vemo::fw {

struct Event {
  std::string name;
  nlohmann::json payload;
};

using EventId = std::uint64_t;
using EventListener = std::function<void(const Event&)>;

// Names hold only ASCII letters and digits and "-", "/", ":", "_" ("vemo://opened"); others are
// refused with "invalid event name {}".
bool is_valid_event_name(std::string_view name);

// To every page listening for the name and to every application listener. Application
// listeners run on the calling thread before this returns; pages receive it on the main thread.
Result<void> emit(const AppHandle& app, std::string_view name, const nlohmann::json& payload);

// To the pages of the window with this label only (application listeners are not called).
Result<void> emit_to(const AppHandle& app, std::string_view window_label, std::string_view name,
                     const nlohmann::json& payload);

EventId listen(const AppHandle& app, std::string_view name, EventListener listener);
void unlisten(const AppHandle& app, EventId id);

}  // namespace vemo::fw
