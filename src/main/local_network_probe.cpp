#include "main/local_network_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vemo::shell {

void ask_local_network() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
    // A failed switch still sends: the datagram goes out at once or not at all either way.
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0)
      (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kMdnsPort);
    ::inet_pton(AF_INET, kMdnsGroup, &group.sin_addr);
    (void)::sendto(fd, kLocalNetworkProbe.data(), kLocalNetworkProbe.size(), 0,
                   reinterpret_cast<const sockaddr*>(&group), sizeof group);
  }
  ::close(fd);
}

}  // namespace vemo::shell
