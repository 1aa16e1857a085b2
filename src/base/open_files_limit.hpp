#pragma once
// The process's limit of open descriptors.

#include <sys/resource.h>

namespace vemo {

// Raises the soft limit of open descriptors to the hard limit, as servers do: every connection
// holds a few, and a desktop session starts programs at 1024 or less. Never lowers it; a limit
// that cannot be read or raised stays as it is. The first call remembers the soft limit the
// process was started with.
void raise_open_files_limit();

// The limit a child of this process starts with: the soft limit the process was started with
// (the current one when it never raised it) under the current hard limit. Programs that use
// select() or close every descriptor up to the limit expect a desktop's.
rlimit open_files_limit_for_children();

}  // namespace vemo
