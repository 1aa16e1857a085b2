#pragma once
// Whole-file writes that readers never see half done.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace vemo {

// The path with ".part" appended to its last component: update.bin -> update.bin.part.
std::filesystem::path part_path(const std::filesystem::path& path);

// Writes the bytes to a new part_path(path) (mode 0666 before the umask; whatever had that name,
// a FIFO or a link included, is removed first), then renames it onto the path. Creates no folder
// and does not flush to stable storage. The error is the system's text of the first step that
// failed; a failed write leaves the ".part" file behind.
Result<void> write_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vemo
