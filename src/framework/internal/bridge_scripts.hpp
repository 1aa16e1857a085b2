#pragma once
// The page side of the bridge: `window.__vemoIpc` in the page's own world, top frame only.
//
// A call is {cmd, args, id} as JSON text, the arguments inside as JSON text of their own,
// handed to the native function the page bridge's module gives the top frame's document. The
// module sends "<key>\n<origin>\n<that text>" to the window and settles the call's promise with
// the window's answer, [id, ok, value] as JSON text, or a refusal's text. Pages and their
// frames never see the key. Events to the page are scripts run in its world.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vemo::fw::detail {

// A page's call, as UTF-8 text, may take this many bytes; its JSON may nest this deep. Both
// bound what a hostile page can make the main thread read and copy.
inline constexpr std::size_t kMaxCallBytes = std::size_t(1) << 20;
inline constexpr int kMaxCallDepth = 64;

// For the page's own world, top frame, at document start.
std::string page_bridge_script();

// JSON as a JavaScript expression: pure ASCII, invalid UTF-8 replaced.
std::string js_value(const nlohmann::json& value);
std::string js_value(const nlohmann::ordered_json& value);

// Runs the page's handler `handler` for an event.
std::string event_script(const nlohmann::json& handler, std::string_view event,
                         const nlohmann::json& payload);

}  // namespace vemo::fw::detail
