#include "main/local_network_probe.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vemo::shell {
namespace {

// The query written out field by field, apart from the constant in the code.
std::string expected_probe() {
  std::vector<unsigned char> bytes = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (std::string label : {"_lumatra-api", "_tcp", "local"}) {
    bytes.push_back(static_cast<unsigned char>(label.size()));
    bytes.insert(bytes.end(), label.begin(), label.end());
  }
  for (unsigned char b : {0, 0, 12, 0, 1})
    bytes.push_back(b);
  return std::string(bytes.begin(), bytes.end());
}

TEST(LocalNetworkProbe, IsTheFortyOneByteQueryForTheServiceType) {
  EXPECT_EQ(kLocalNetworkProbe.size(), 41u);
  EXPECT_EQ(std::string(kLocalNetworkProbe), expected_probe());
}

// Only where loopback is the sole interface, the network namespace CTest makes for this test:
// the datagram then cannot leave the machine.
bool only_loopback() {
  struct if_nameindex* names = ::if_nameindex();
  if (!names) return false;
  bool only = true;
  for (struct if_nameindex* n = names; n->if_index != 0; ++n)
    if (std::string(n->if_name) != "lo") only = false;
  ::if_freenameindex(names);
  return only;
}

TEST(LocalNetworkProbeInNamespace, SendsTheQueryOnceToTheMulticastDnsGroup) {
  if (!only_loopback()) GTEST_SKIP() << "runs only in a namespace whose one interface is lo";
  const int listener = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kMdnsPort);
  ::inet_pton(AF_INET, kMdnsGroup, &at.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ip_mreqn group{};
  ::inet_pton(AF_INET, kMdnsGroup, &group.imr_multiaddr);
  group.imr_ifindex = static_cast<int>(::if_nametoindex("lo"));
  ASSERT_EQ(::setsockopt(listener, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group), 0);

  ask_local_network();

  pollfd ready{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 5000), 1) << "no datagram arrived";
  char buffer[512];
  sockaddr_in from{};
  socklen_t from_size = sizeof from;
  const auto got = ::recvfrom(listener, buffer, sizeof buffer, 0,
                              reinterpret_cast<sockaddr*>(&from), &from_size);
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)), expected_probe());
  EXPECT_NE(ntohs(from.sin_port), 0) << "sent from a port of its own";
  EXPECT_EQ(::poll(&ready, 1, 200), 0) << "sent once";
  ::close(listener);
}

}  // namespace
}  // namespace vemo::shell
