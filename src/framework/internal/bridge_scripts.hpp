#pragma once
// The page side of the bridge. The page world gets `window.__vemoIpc`; an isolated world of the
// framework's own holds the message handler and relays what the top window itself dispatches,
// adding its origin and the invoke key. Pages and their frames never see the handler or the key.
//
// A call is a "vemo-ipc-call" event on the top window whose detail is {cmd, args, id} as JSON
// text, the arguments inside as JSON text of their own; the relay sends the handler one string,
// "<key>\n<origin>\n<that text>", and hands the handler's reply, [id, ok, value] as JSON text,
// back in a "vemo-ipc-answer" event. Events to the page are scripts run in its world.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vemo::fw::detail {

inline constexpr const char* kBridgeWorld = "vemo-bridge";
inline constexpr const char* kMessageHandler = "vemoIpc";

// A page's call, as UTF-8 text, may take this many bytes; its JSON may nest this deep. Both
// bound what a hostile page can make the main thread read and copy.
inline constexpr std::size_t kMaxCallBytes = std::size_t(1) << 20;
inline constexpr int kMaxCallDepth = 64;

// For the page's own world, top frame, at document start.
std::string page_bridge_script();

// For the isolated world, top frame, at document start.
std::string relay_script(std::string_view invoke_key);

// JSON as a JavaScript expression: pure ASCII, invalid UTF-8 replaced.
std::string js_value(const nlohmann::json& value);
std::string js_value(const nlohmann::ordered_json& value);

// Runs the page's handler `handler` for an event.
std::string event_script(const nlohmann::json& handler, std::string_view event,
                         const nlohmann::json& payload);

}  // namespace vemo::fw::detail
