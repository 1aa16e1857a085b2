#pragma once
// The per-launch token that the reading server requires of every request.

#include <string>

namespace vemo::shell {

// 16 bytes of the random source as 32 lower-case hex digits. When the source cannot give them:
// the wall clock's nanoseconds since 1970, the process id and the nanoseconds between two
// back-to-back monotonic readings, in decimal, joined without separators.
std::string make_server_token(const char* source = "/dev/urandom");

}  // namespace vemo::shell
