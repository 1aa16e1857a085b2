#pragma once
// The process's limit of open descriptors.

namespace vemo {

// Raises the soft limit of open descriptors to the hard limit, as servers do: every connection
// holds a few, and a desktop session starts programs at 1024 or less. Never lowers it; a limit
// that cannot be read or raised stays as it is.
void raise_open_files_limit();

}  // namespace vemo
