#pragma once
// The multicast DNS query that makes the system ask the user for access to the local network.
// Its answer is never read.

#include <cstdint>
#include <string_view>

namespace vemo::shell {

// One PTR question for "_lumatra-api._tcp.local", class IN, unicast-response bit clear.
inline constexpr std::string_view kLocalNetworkProbe{
    "\0\0\0\0\0\1\0\0\0\0\0\0"
    "\x0c_lumatra-api\x04_tcp\x05local\0"
    "\0\x0c\0\x01",
    41};

inline constexpr const char* kMdnsGroup = "224.0.0.251";
inline constexpr std::uint16_t kMdnsPort = 5353;

// Sends the probe once from a UDP socket bound to 0.0.0.0:0 to 224.0.0.251:5353. Every failure
// is ignored.
void ask_local_network();

}  // namespace vemo::shell
