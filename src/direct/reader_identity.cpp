/*
 * Turns a connection's remote address text into the key its reader is counted by. An absent
 * address, or one that parses as neither IPv4 nor IPv6, gives the shared unknown key.
 */
#include "direct/reader_identity.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace vemo::direct {
namespace {

constexpr const char* kUnknownReader = "unknown";

}  // namespace

std::string reader_key(const std::optional<std::string>& address) {
  if (!address) return kUnknownReader;
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, address->c_str(), bytes.data()) == 1) return *address;
  if (::inet_pton(AF_INET6, address->c_str(), bytes.data()) != 1) return kUnknownReader;
  // An IPv4 address seen through IPv6 is that IPv4 address.
  constexpr std::array<unsigned char, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char text[INET6_ADDRSTRLEN] = {};
  if (std::equal(kMapped.begin(), kMapped.end(), bytes.begin())) {
    ::inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
    return text;
  }
  // Zeroing the last eight bytes keeps the /64 prefix, so 2001:db8:1:2:aa:bb:cc:dd gives
  // 2001:db8:1:2::/64.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  return std::string(text) + "/64";
}

}  // namespace vemo::direct
