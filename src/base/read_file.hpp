#pragma once
// Whole-file reads of files that someone else may have put in place: the application's per-user
// folders (opened list, window state, pending reports, update records) hold whatever a broken
// disk or another program left there.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace vemo {

// The file's bytes, or nothing when
// - the path's last component is a symbolic link (it is not followed),
// - the file is not a regular file (a FIFO, device or socket is refused without blocking),
// - it holds more than `max_bytes` bytes (nothing more than max_bytes + 1 is ever read),
// - or it cannot be opened or a read fails part-way.
// Callers treat nothing as "absent". Files of /proc read as regular files of any length.
std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                           std::size_t max_bytes);

}  // namespace vemo
