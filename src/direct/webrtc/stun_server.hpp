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
// it, the address an IPv4 one where the name has one, else an IPv6 one. Nothing for a text that
// is no STUN address, or a name that is not found within 2 s. A name is looked up once at a time,
// on a thread of its own, and what was found serves for 30 s.
rt::Task<std::optional<std::string>> stun_server_address(std::string url);

}  // namespace vemo::direct::webrtc
