#pragma once
// The page side of the bridge. The page world gets `window.__vemoIpc`; an isolated world of the
// framework's own holds the message handler and relays what the top window itself posts, adding
// its origin and the invoke key. Pages and their frames never see the handler or the key.
//
// The page posts {cmd, args, id} as JSON text, the arguments inside as JSON text of their own;
// the relay sends {"message": that text, "origin": ..., "key": ...}.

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

// Settles the page's pending call `id`.
std::string settle_script(const nlohmann::json& id, bool ok, const nlohmann::json& value);

// Runs the page's handler `handler` for an event.
std::string event_script(const nlohmann::json& handler, std::string_view event,
                         const nlohmann::json& payload);

}  // namespace vemo::fw::detail
