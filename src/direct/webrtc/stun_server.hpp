#pragma once
// The STUN server as the ICE agent gets it: an address, its name looked up here. Internal to the
// WebRTC layer.
//
// libnice looks a STUN server's name up itself, on the main context of the connection's ICE
// thread. A lookup still under way when the connection closes holds that context, and its
// eventfd, for the rest of the process; with a slow or unreachable resolver that is every
// connection. So the agent is only ever handed an address.

#include <optional>
#include <string>

#include "runtime/runtime.hpp"

namespace vemo::direct::webrtc {

// For "stun:host:port" (the port 3478 when left out): "stun://address:port" as webrtcbin takes
// it, a name's address found as stun_names.hpp tells. Nothing for a text that is no STUN
// address, or a name without an address in time.
rt::Task<std::optional<std::string>> stun_server_address(std::string url);

}  // namespace vemo::direct::webrtc
