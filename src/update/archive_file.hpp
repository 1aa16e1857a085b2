#pragma once
// Reading a stored release archive (update.bin) whole: a regular file reached without following
// a final link, at most kMaxArchiveBytes long.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace vemo::update {

// Far above any release of the application; a larger file or download is refused.
inline constexpr std::uint64_t kMaxArchiveBytes = 1ull << 30;

// The bytes, or the system's error text.
Result<std::string> read_archive_file(const std::filesystem::path& path);

}  // namespace vemo::update
