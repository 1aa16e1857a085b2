#pragma once
// A UDP socket on 127.0.0.1 for the tests' own stand-in services.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "base/owned_fd.hpp"

namespace vemo::test {

// Bound to `port`, or to a free one when it is 0 (loopback_port tells which); throws, naming
// `who`, when it cannot be.
inline OwnedFd loopback_udp_socket(std::uint16_t port, const std::string& who) {
  OwnedFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error(who + " cannot listen");
  return socket;
}

inline std::uint16_t loopback_port(const OwnedFd& socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("a socket without an address");
  return ntohs(address.sin_port);
}

}  // namespace vemo::test
