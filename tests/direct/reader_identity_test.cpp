// What tells remote readers apart for their shares: the address their connection comes from.

#include "direct/reader_identity.hpp"

#include <gtest/gtest.h>

namespace vemo::direct {
namespace {

TEST(ReaderKey, IsTheAddressAndAnIpv6AddressesNetwork) {
  const struct {
    std::optional<std::string> address;
    std::string key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      // One host usually has a whole /64: its addresses are one reader.
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      // An IPv4 address through IPv6 is that same reader.
      {"::ffff:192.0.2.7", "192.0.2.7"},
      // Not known, or not an address: all such connections count as one reader.
      {std::nullopt, "unknown"},
      {"reader.local", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address.value_or("(none)"));
    EXPECT_EQ(reader_key(c.address), c.key);
  }
}

}  // namespace
}  // namespace vemo::direct
