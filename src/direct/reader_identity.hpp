#pragma once
// What tells one remote reader from another, for its share of what the process keeps for its
// readers (kept_room.hpp). Readers of one account all authenticate alike and an offer names no
// reader, so a reader is known by the address its connection reaches this computer from, as the
// connection's ICE checks confirmed it (not as the offer claims it), the way a reverse proxy keys
// its clients: an IPv4 address whole, an IPv6 address by its /64 network, all of which one host
// usually has. Readers behind one address (a household's router, a relay) count as one; the
// connections whose address is not known all count as one reader too.

#include <optional>
#include <string>

namespace vemo::direct {

std::string reader_key(const std::optional<std::string>& address);

}  // namespace vemo::direct
