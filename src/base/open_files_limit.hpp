#pragma once
// The process's limit of open descriptors.

#include <sys/resource.h>

namespace vemo {

// The highest soft limit of open descriptors this system lets a process set under `hard`.
rlim_t open_files_ceiling(rlim_t hard);

// Raises the soft limit of open descriptors to open_files_ceiling(hard limit), as servers do: every
// connection holds a few, and a desktop session starts programs at 1024 or less. Never lowers it;
// a limit that cannot be read or raised stays as it is.
void raise_open_files_limit();

}  // namespace vemo
