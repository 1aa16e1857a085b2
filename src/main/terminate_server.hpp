#pragma once
// Ending a reading-server child: politely first, by force when it does not listen.

#include "runtime/process.hpp"

namespace vemo::shell {

// Runs "kill -TERM <pid>", gives the child 15 seconds (polled every 100 ms), then sends SIGKILL,
// and reaps it. Reports nothing.
void terminate_server(rt::Child& child);

}  // namespace vemo::shell
