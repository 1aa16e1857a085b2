/*
 * Implements the path operations on std::filesystem::path, without touching the disk.
 * lexically_normal folds "." and "..", and without_trailing_separator strips trailing slashes so
 * that names and parents are read from the last real component. Each fallible operation fails with
 * a message naming its input instead of returning an empty text.
 */
#include "framework/internal/path_ops.hpp"

#include "base/text.hpp"

namespace vemo::fw::detail {

namespace fs = std::filesystem;

namespace {

std::string without_trailing_separator(std::string text) {
  // A lone "/" is kept so the root stays the root; "a/b//" becomes "a/b".
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  return text;
}

}  // namespace

std::string normalize_path(const std::string& path) {
  std::string normal = fs::path(path).lexically_normal().string();
  // lexically_normal gives "" for "", which is answered as "."; "a/./b/../c" gives "a/c".
  return normal.empty() ? "." : normal;
}

std::string join_paths(const std::vector<std::string>& parts) {
  fs::path joined;
  for (const auto& part : parts)
    if (!part.empty()) joined /= part;
  return normalize_path(joined.string());
}

std::string resolve_paths(const std::vector<std::string>& parts, const fs::path& cwd) {
  fs::path resolved = cwd;
  for (const auto& part : parts)
    if (!part.empty()) resolved /= part;
  // lexically_normal keeps a trailing separator, so it is stripped here: with cwd "/home/u" and
  // {"..", "d/"} the answer is "/home/d".
  return without_trailing_separator(resolved.lexically_normal().string());
}

Result<std::string> path_dirname(const std::string& path) {
  const fs::path p(without_trailing_separator(path));
  // A bare name or the root alone has no parent: "file" and "/" fail, while "/a" gives "/".
  if (!p.has_relative_path() || !p.has_parent_path())
    return fail(subst("could not find the parent of {}", path));
  return p.parent_path().string();
}

Result<std::string> path_extname(const std::string& path) {
  const fs::path name = fs::path(without_trailing_separator(path)).filename();
  const std::string ext = name.extension().string();
  // extension() includes the dot, so "a.txt" gives "txt"; a name without a dot, one ending in a
  // dot, or a dot file such as ".bashrc" yields fewer than two characters and fails.
  if (ext.size() < 2) return fail(subst("could not find the extension of {}", path));
  return ext.substr(1);
}

Result<std::string> path_basename(const std::string& path, const std::optional<std::string>& ext) {
  const fs::path p(without_trailing_separator(path));
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..")
    return fail(subst("could not find the file name of {}", path));
  // The suffix is cut only when a nonempty name would remain: "a.txt" with ".txt" gives "a", but
  // ".txt" with ".txt" stays ".txt".
  if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext))
    name.resize(name.size() - ext->size());
  return name;
}

bool path_is_absolute(const std::string& path) {
  return fs::path(path).is_absolute();
}

Result<std::string> path_under(const fs::path& base, const std::string& relative) {
  const fs::path rel(relative);
  if (rel.is_absolute()) return fail(subst("the path {} is not relative", relative));
  const fs::path normal = rel.lexically_normal();
  // After normalizing, any path that climbs out starts with "..": "a/../../b" becomes "../b", so
  // the first part alone decides.
  if (!normal.empty() && *normal.begin() == "..")
    return fail(subst("the path {} leaves its base folder", relative));
  // Paths such as "a/.." that normalize to "." answer the base itself, unchanged.
  if (normal.empty() || normal == ".") return base.string();
  return without_trailing_separator((base / normal).lexically_normal().string());
}

}  // namespace vemo::fw::detail
