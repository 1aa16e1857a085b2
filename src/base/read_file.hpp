#pragma once
// Whole-file reads.

#include <filesystem>
#include <optional>
#include <string>

namespace vemo {

// The file's bytes; nothing when it cannot be opened or a read fails part-way.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace vemo
