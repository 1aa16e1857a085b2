#pragma once
// The "path" family's operations on path texts, lexical only (nothing is looked up on disk).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vemo::fw::detail {

// Folds "." and "..", merges repeated separators; "" becomes ".".
std::string normalize_path(const std::string& path);
// Each part appended in turn (an absolute part starts again from it), then normalized.
std::string join_paths(const std::vector<std::string>& parts);
// As join_paths, starting from `cwd`; the result is absolute, without a trailing separator.
std::string resolve_paths(const std::vector<std::string>& parts, const std::filesystem::path& cwd);
Result<std::string> path_dirname(const std::string& path);
Result<std::string> path_extname(const std::string& path);
Result<std::string> path_basename(const std::string& path, const std::optional<std::string>& ext);
bool path_is_absolute(const std::string& path);
// `relative` under `base`: refused when absolute or when it climbs above `base`.
Result<std::string> path_under(const std::filesystem::path& base, const std::string& relative);

}  // namespace vemo::fw::detail
