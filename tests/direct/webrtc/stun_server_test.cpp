#include "direct/webrtc/stun_server.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vemo::direct::webrtc {
namespace {

using namespace std::chrono_literals;

// What the ICE agent is handed for a configured STUN address: always an address, never a name,
// or nothing at all. Only names of this machine are looked up here.
TEST(StunServerTest, TheAgentIsHandedAnAddressOrNothing) {
  struct Case {
    std::string url;
    std::optional<std::string> handed;
  };
  const std::vector<Case> cases = {
      {"stun:127.0.0.1:19302", "stun://127.0.0.1:19302"},
      {"stun://127.0.0.1:19302", "stun://127.0.0.1:19302"},
      {"stun:127.0.0.1", "stun://127.0.0.1:3478"},
      {"stun:127.0.0.1:3478?transport=udp", "stun://127.0.0.1:3478"},
      {"stun:[::1]:3478", "stun://[::1]:3478"},
      // A name is looked up; where it has both, the IPv4 address is taken.
      {"stun:localhost:19302", "stun://127.0.0.1:19302"},
      // Not STUN addresses.
      {"", std::nullopt},
      {"turn:127.0.0.1:3478", std::nullopt},
      {"stun:", std::nullopt},
      {"stun::3478", std::nullopt},
      {"stun:[::1", std::nullopt},
      {"stun:[::1]3478", std::nullopt},
      {"stun:127.0.0.1:0", std::nullopt},
      {"stun:127.0.0.1:65536", std::nullopt},
      {"stun:127.0.0.1:34x", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto handed = rt::block_on(stun_server_address(c.url), 10s);
    ASSERT_TRUE(handed.has_value()) << c.url << ": no outcome";
    EXPECT_EQ(*handed, c.handed) << c.url;
  }
}

}  // namespace
}  // namespace vemo::direct::webrtc
