#include "direct/read_route.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/percent_encoding.hpp"
#include "base/url.hpp"

namespace vemo::direct {
namespace {

bool ends_in_refused_scan_suffix(std::string_view path) {
  return path.size() >= 10 && path.starts_with("/api/scan/") &&
         (path.ends_with("/layouts") || path.ends_with("/cues"));
}

bool is_reading_route(std::string_view path) {
  return std::ranges::any_of(kReadRoutes, [path](std::string_view route) {
    return path == route || (path.starts_with(route) && path.substr(route.size()).starts_with('/'));
  });
}

// Scan pages may be read, but not the layout and cue data beneath a scan.
bool may_be_read(std::string_view path) {
  return !ends_in_refused_scan_suffix(path) && is_reading_route(path);
}

bool is_dot_segment(std::string_view segment) {
  return segment == "." || segment == "..";
}

// A server that decodes the path once before it routes it must route the path judged here: the
// decoding may make no new segment (an encoded "/" or "\"), no NUL that ends the path early and
// no dot segment, and what it gives must pass the same tests ("%6Cayouts" is "layouts").
bool reads_the_same_decoded(std::string_view path) {
  for (std::size_t percent = path.find('%'); percent != std::string_view::npos;
       percent = path.find('%', percent + 1)) {
    const std::string_view escape = path.substr(percent + 1, 2);
    if (equals_ignoring_ascii_case(escape, "2f") || equals_ignoring_ascii_case(escape, "5c"))
      return false;
  }
  const std::string decoded = percent_decode(path);
  if (decoded.find('\0') != std::string::npos) return false;
  for (std::size_t start = 0; start < decoded.size();) {
    const std::size_t slash = decoded.find('/', start);
    const std::size_t end = slash == std::string::npos ? decoded.size() : slash;
    if (is_dot_segment(std::string_view(decoded).substr(start, end - start))) return false;
    start = end + 1;
  }
  return may_be_read(decoded);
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
  if (!may_be_read(resolved) || !reads_the_same_decoded(resolved)) return std::nullopt;

  // Built from the base's origin, so a user name or password in a "//host" form never travels.
  std::string url = base->origin() + resolved;
  if (joined->query()) url += "?" + *joined->query();
  return url;
}

}  // namespace vemo::direct
