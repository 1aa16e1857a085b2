#include "direct/read_route.hpp"

#include <algorithm>

#include "base/percent_encoding.hpp"
#include "base/url.hpp"

namespace vemo::direct {
namespace {

bool ends_in_refused_scan_suffix(std::string_view path) {
  return path.size() >= 10 && path.starts_with("/api/scan/") &&
         (path.ends_with("/layouts") || path.ends_with("/cues"));
}

// Scan pages may be read, but not the layout and cue data beneath a scan. A server that decodes
// the path before it routes it reads "%6Cayouts" or "x%2Flayouts" as that data too.
bool is_refused_scan_path(std::string_view path) {
  return ends_in_refused_scan_suffix(path) || ends_in_refused_scan_suffix(percent_decode(path));
}

bool is_reading_route(std::string_view path) {
  return std::ranges::any_of(kReadRoutes, [path](std::string_view route) {
    return path == route || (path.starts_with(route) && path.substr(route.size()).starts_with('/'));
  });
}

}  // namespace

std::optional<std::string> reading_route_url(std::string_view reader_url, std::string_view path) {
  if (path.size() > kMaxReadPathBytes) return std::nullopt;
  if (path.find_first_of("\n\r") != std::string_view::npos) return std::nullopt;
  if (!path.starts_with('/')) return std::nullopt;

  const Result<Url> base = Url::parse(reader_url);
  // Only a server with a web origin can be fetched at all.
  if (!base || base->origin() == "null") return std::nullopt;
  // Resolving first means dot segments (also percent-encoded ones), backslashes and "//host"
  // forms are judged by where they lead, exactly as the fetch will read them.
  const Result<Url> joined = Url::parse(path, &*base);
  if (!joined) return std::nullopt;
  if (joined->scheme() != base->scheme() || joined->host() != base->host() ||
      joined->port() != base->port()) {
    return std::nullopt;
  }
  const std::string resolved = joined->path();
  if (is_refused_scan_path(resolved) || !is_reading_route(resolved)) return std::nullopt;

  // Built from the base's origin, so a user name or password in a "//host" form never travels.
  std::string url = base->origin() + resolved;
  if (joined->query()) url += "?" + *joined->query();
  return url;
}

}  // namespace vemo::direct
